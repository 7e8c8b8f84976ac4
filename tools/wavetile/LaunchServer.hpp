#pragma once
// `wavetile serve`: the map server is a program of its own, wavetile-serve,
// installed beside the tool (the tool never needs the HTTP library). The
// tool hands it the command line and becomes it, so that its options, help,
// messages, signals and exit status are the server's own.
namespace wavetile::cli {

// The map server's program, in the folder of the tool's own executable.
inline constexpr const char* kMapServerProgram = "wavetile-serve";

// The place of the command word in `argv` (the first argument that is not
// an option: the tool's own options are flags) when it is "serve"; 0 otherwise.
int ServeCommandAt(int argc, char** argv);
// Runs the map server in place of this process, with the arguments less the
// word "serve" at `serveAt` (the tool's -q and -v before it are the server's
// too). No shell and no PATH search: the program beside the tool, or none.
// Returns only when it cannot be started, having said why: a failed run.
int RunMapServer(int argc, char** argv, int serveAt);

}  // namespace wavetile::cli
