#pragma once
// The command line of wavetile: parses the arguments, runs the command and
// returns the exit status (0 ok, 1 failed run, 2 bad usage). Messages go to
// standard error as one line "wavetile: FILE: reason".
namespace wavetile::cli {

int RunCommandLine(int argc, char** argv);

}  // namespace wavetile::cli
