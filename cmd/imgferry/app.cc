#include "cmd/imgferry/app.h"

#include <cstdio>

namespace imgferry::cmd {

int Main(int, char**) {
  std::printf("imgferry version %s\n", IMGFERRY_VERSION);
  return 0;
}

}  // namespace imgferry::cmd
