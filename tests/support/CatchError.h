#pragma once

#include <vesk/Error.h>

#include <gtest/gtest.h>

// The CError that call throws; a test failure when it throws none.
template <class TCall>
vesk::CError catchError(TCall call) {
    try {
        call();
    } catch (const vesk::CError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return vesk::CError(L"no error");
}
