#pragma once

namespace klv {

// A reference to the module (program or DLL) that holds a piece of a host's code, so that the
// module stays loaded while the library may still call that code, even after the host has
// unloaded it itself. Code that lies in no module (a thunk that a foreign-function interface
// made at run time) holds nothing. Elsewhere than on Windows it holds nothing either.
//
// The reference goes with the object: destroy it only from code whose way back does not lead
// into the module it holds.
class CModuleReference {
public:
    explicit CModuleReference(const void* code);
    ~CModuleReference();

    CModuleReference(CModuleReference&& other) noexcept;
    CModuleReference(const CModuleReference&) = delete;
    CModuleReference& operator=(const CModuleReference&) = delete;
    CModuleReference& operator=(CModuleReference&&) = delete;

    bool isHeld() const { return module != nullptr; }

private:
    void* module;  // HMODULE
};

}  // namespace klv
