// The imgferry program: everything lives in the library; this only enters it.
#include "cmd/imgferry/app.h"

int main(int argc, char** argv) { return imgferry::cmd::Main(argc, argv); }
