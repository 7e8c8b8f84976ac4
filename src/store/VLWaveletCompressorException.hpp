#pragma once
// The engine's error reporter. It is never thrown: each engine keeps one for
// its whole life, records the code of the last failure in it and shows the
// matching localised message through the message box.
#include <array>
#include <cstdint>

#include "platform/UserException.hpp"
#include "store/MessageTexts.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class VLWaveletCompressorException : public wavetile::platform::UserException {
public:
    VLWaveletCompressorException();
    ~VLWaveletCompressorException() override;

    const wavetile::platform::ClassRecord* GetRuntimeClass() const override;
    static const wavetile::platform::ClassRecord* GetThisClass();

    // Copies Messages[ErrorCode] (at most nMaxError - 1 characters and a
    // terminating zero; nothing when nMaxError is 0), sets *pnHelpContext to 0
    // when given, and returns true. An ErrorCode outside 0..5 gives an empty text.
    bool GetErrorMessage(char* lpszError, std::uint32_t nMaxError, std::uint32_t* pnHelpContext = nullptr) override;

    // Shows the current message in the modal message box.
    void PrintMessage();

    std::int32_t ErrorCode = 0;
    std::array<wavetile::platform::NarrowString, kMessageSlots> Messages;
};

}  // namespace Velmora::Pontix::WaveletCompressorCore
