// kalvimo-inventory-consumer: a C++ host built from the installed package alone, using the
// library's C++ classes through the installed headers. It asks for the disks of a driver that
// does not run: the inventory must say so with the "sys" error 2, as its header promises.
// Exits with 0 when it does.
#include <VirtualDiskInventory.h>

#include <vesk/Error.h>

#include <cstdio>

int wmain() {
    try {
        const klv::CVirtualDiskInventory inventory(L"\\\\.\\kvconsumer_not_running_ctl");
        std::printf("kalvimo-inventory-consumer: a driver that does not run has %zu disks\n",
                    inventory.getDisks().size());
        return 1;
    } catch (const vesk::CError& error) {
        if (error.getCategory() == L"sys" && error.getCode() == 2) {
            std::printf("kalvimo-inventory-consumer: the inventory of a driver that does not run fails with 2\n");
            return 0;
        }
        std::printf("kalvimo-inventory-consumer: unexpected error %ls %lld\n", error.getCategory().toWChar(),
                    error.getCode());
        return 1;
    }
}
