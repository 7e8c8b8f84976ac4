#include "LaunchServer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ToolError.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;

int ServeCommandAt(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-') return std::string_view(argv[i]) == "serve" ? i : 0;
    }
    return 0;
}

int RunMapServer(int argc, char** argv, int serveAt) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return ReportFailure(
            ToolError("/proc/self/exe", "cannot tell which folder wavetile runs from (" + ec.message() + ")"));
    }
    const std::string server = (self.parent_path() / kMapServerProgram).string();
    std::vector<char*> args{const_cast<char*>(server.c_str())};
    for (int i = 1; i < argc; ++i) {
        if (i != serveAt) args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    std::fflush(stdout);
    ::execv(server.c_str(), args.data());
    const int error = errno;
    if (error == ENOENT) {
        return ReportFailure(ToolError(
            "", "the map server is not installed: " + server + " is missing (build the wavetile-serve target)"));
    }
    return ReportFailure(ToolError(server, std::string("cannot run the map server (") + std::strerror(error) + ")"));
}

}  // namespace wavetile::cli
