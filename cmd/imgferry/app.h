// The process entry of imgferry: builds the command tree and runs it.
#pragma once

namespace imgferry::cmd {

// Runs the program with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace imgferry::cmd
