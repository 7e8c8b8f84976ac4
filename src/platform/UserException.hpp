#pragma once
// Stand-in for the platform's user-exception base: a class with a run-time
// class record (its name and its base's record), an error-message hook, and
// deletion through the object itself. Narrow strings are std::string (UTF-8).
#include <cstdint>
#include <string>

namespace wavetile::platform {

using NarrowString = std::string;

// Run-time class information: a class's name and the record of its base.
struct ClassRecord {
    const char* className;
    const ClassRecord* baseClass;  // null for the root

    bool IsDerivedFrom(const ClassRecord* other) const;
};

class UserException {
public:
    UserException() = default;
    UserException(const UserException&) = delete;
    UserException& operator=(const UserException&) = delete;

    virtual const ClassRecord* GetRuntimeClass() const;
    virtual ~UserException() = default;

    // Copies the message into `lpszError` (at most nMaxError - 1 characters
    // and a terminating zero); the base has no message and returns false.
    virtual bool GetErrorMessage(char* lpszError, std::uint32_t nMaxError, std::uint32_t* pnHelpContext = nullptr);

    static const ClassRecord* GetThisClass();
    bool IsKindOf(const ClassRecord* record) const;

    // Releases an exception object the way the platform does.
    void Delete();
};

}  // namespace wavetile::platform
