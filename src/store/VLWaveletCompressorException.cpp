#include "store/VLWaveletCompressorException.hpp"

#include <algorithm>
#include <cstring>

#include "platform/MessageBox.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {
const wavetile::platform::ClassRecord kReporterClass{"VLWaveletCompressorException",
                                                     wavetile::platform::UserException::GetThisClass()};
constexpr std::uint32_t kPrintBufferSize = 127;
}  // namespace

VLWaveletCompressorException::VLWaveletCompressorException() {
    for (int slot = 0; slot < kMessageSlots; ++slot) {
        // A slot without a key keeps its default-constructed text.
        if (kMessageKeys[slot] != nullptr) Messages[slot] = ModuleText(slot);
    }
}

VLWaveletCompressorException::~VLWaveletCompressorException() = default;

const wavetile::platform::ClassRecord* VLWaveletCompressorException::GetThisClass() { return &kReporterClass; }

const wavetile::platform::ClassRecord* VLWaveletCompressorException::GetRuntimeClass() const { return &kReporterClass; }

bool VLWaveletCompressorException::GetErrorMessage(char* lpszError, std::uint32_t nMaxError,
                                                   std::uint32_t* pnHelpContext) {
    if (lpszError != nullptr && nMaxError > 0) {
        const std::string& text = (ErrorCode >= 0 && ErrorCode < kMessageSlots) ? Messages[ErrorCode] : std::string();
        const std::size_t n = std::min<std::size_t>(text.size(), nMaxError - 1);
        std::memcpy(lpszError, text.data(), n);
        lpszError[n] = '\0';
    }
    if (pnHelpContext != nullptr) *pnHelpContext = 0;
    return true;
}

void VLWaveletCompressorException::PrintMessage() {
    char text[kPrintBufferSize];
    if (GetErrorMessage(text, kPrintBufferSize, nullptr)) wavetile::platform::ShowModalMessage(text);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
