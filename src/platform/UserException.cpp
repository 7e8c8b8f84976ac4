#include "platform/UserException.hpp"

#include <cstring>

namespace wavetile::platform {

namespace {
const ClassRecord kUserExceptionClass{"CUserException", nullptr};
}

bool ClassRecord::IsDerivedFrom(const ClassRecord* other) const {
    for (const ClassRecord* r = this; r != nullptr; r = r->baseClass) {
        // Records are compared by address, not by name, so each class needs a single record.
        if (r == other) return true;
    }
    return false;
}

const ClassRecord* UserException::GetThisClass() { return &kUserExceptionClass; }

const ClassRecord* UserException::GetRuntimeClass() const { return &kUserExceptionClass; }

bool UserException::GetErrorMessage(char* lpszError, std::uint32_t nMaxError, std::uint32_t* pnHelpContext) {
    if (lpszError != nullptr && nMaxError > 0) lpszError[0] = '\0';
    if (pnHelpContext != nullptr) *pnHelpContext = 0;
    return false;
}

bool UserException::IsKindOf(const ClassRecord* record) const { return GetRuntimeClass()->IsDerivedFrom(record); }

// The object must come from `new` and must not be touched afterwards.
void UserException::Delete() { delete this; }

}  // namespace wavetile::platform
