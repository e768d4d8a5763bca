#pragma once

#include "VirtualDiskController.h"
#include "kalvimo.h"

#include <vesk/Base.h>

// A disk handle of the C interface: the controller that mounted it.
struct kalvimo_disk {
    vesk::P<klv::CVirtualDiskController> controller;
};
