// The video controllers as libpci lists them: PCI devices of the display class.
extern "C" {
#include <pci/pci.h>
}

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu_check.h"

namespace {

// libpci reports fatal errors through a callback that must not return.
thread_local std::jmp_buf* failureJump = nullptr;
thread_local char failureMessage[256];
thread_local int failureErrno = 0;

// The GNU attribute, not [[noreturn]]: it is part of the callback's type in libpci.
__attribute__((noreturn)) void onPciError(char* format, ...) {
    failureErrno = errno;
    va_list args;
    va_start(args, format);
    std::vsnprintf(failureMessage, sizeof(failureMessage), format, args);
    va_end(args);
    std::longjmp(*failureJump, 1);
}

void ignorePciMessage(char*, ...) {}

constexpr unsigned displayClass = 0x03;

}  // namespace

std::vector<std::string> listPciVideoControllers() {
    pci_access* access = pci_alloc();
    if (access == nullptr) throw ControllerQueryError("Failed to create the PCI access object. ", ENOMEM);
    access->error = onPciError;
    access->warning = ignorePciMessage;
    access->debug = ignorePciMessage;

    // Plain data only between setjmp and longjmp: no destructors are skipped.
    std::jmp_buf jump;
    failureJump = &jump;
    const char* volatile step = "Failed to initialize PCI access";
    std::vector<std::string>* volatile found = new std::vector<std::string>();
    if (setjmp(jump) != 0) {
        pci_cleanup(access);
        delete found;
        failureJump = nullptr;
        const uint32_t code = failureErrno != 0 ? static_cast<uint32_t>(failureErrno) : 1u;
        throw ControllerQueryError(std::string(step) + " (" + failureMessage + "). ", code);
    }
    pci_init(access);
    step = "Failed to scan the PCI bus";
    pci_scan_bus(access);
    step = "Failed to read a PCI device";
    for (pci_dev* dev = access->devices; dev != nullptr; dev = dev->next) {
        pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
        if ((dev->device_class >> 8) != displayClass) continue;
        char vendor[256];
        char device[256];
        pci_lookup_name(access, vendor, sizeof(vendor), PCI_LOOKUP_VENDOR, dev->vendor_id);
        pci_lookup_name(access, device, sizeof(device), PCI_LOOKUP_DEVICE, dev->vendor_id, dev->device_id);
        found->push_back(std::string(vendor) + " " + device);
    }
    pci_cleanup(access);
    failureJump = nullptr;
    std::vector<std::string> result = std::move(*found);
    delete found;
    return result;
}
