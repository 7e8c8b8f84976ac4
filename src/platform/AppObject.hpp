#pragma once
// Stand-in for the platform's application object of a dynamic library: the
// library keeps one, and the loader runs InitInstance and ExitInstance.
namespace wavetile::platform {

class AppObject {
public:
    AppObject() = default;
    AppObject(const AppObject&) = delete;
    AppObject& operator=(const AppObject&) = delete;
    virtual ~AppObject() = default;

    virtual bool InitInstance() { return true; }
    virtual int ExitInstance() { return 0; }
};

}  // namespace wavetile::platform
