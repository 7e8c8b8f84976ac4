#include "ToolError.hpp"

#include <cstdio>
#include <exception>
#include <new>

namespace wavetile::cli {

namespace {

// The tool's words for what the store library's messages mention.
std::string ToolWording(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType:
            return "--layer-type " + value;
        case wts::Mention::HowToNameBands:
            return " with --bands, e.g. --bands " + value;
        case wts::Mention::HowToNameLayer:
            return " with --layer";
        case wts::Mention::HowToReplace:
            return " (use --overwrite to replace it)";
        case wts::Mention::HowToAcceptFloat32:
            return " (--accept-float32 accepts the conversion)";
    }
    return wts::LibraryWording(mention, value);
}

}  // namespace

ToolError InToolWords(const wts::Error& error) {
    return ToolError("", error.Message(ToolWording),
                     error.kind() == wts::ErrorKind::BadRequest ? kExitUsage : kExitFailed);
}

int ReportFailure(const ToolError& error) {
    std::fprintf(stderr, "wavetile: %s\n", error.what());
    return error.exitStatus();
}

int ReportCaughtFailure() {
    try {
        throw;
    } catch (const ToolError& e) {
        return ReportFailure(e);
    } catch (const wts::Error& e) {
        return ReportFailure(InToolWords(e));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "wavetile: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wavetile: %s\n", e.what());
    }
    return kExitFailed;
}

}  // namespace wavetile::cli
