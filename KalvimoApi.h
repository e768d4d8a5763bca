#pragma once

// Marks the classes that kalvimo.dll exports.
#if defined(_WIN32) && !defined(KALVIMO_STATIC)
#  if defined(KALVIMO_BUILDING)
#    define KALVIMO_API __declspec(dllexport)
#  else
#    define KALVIMO_API __declspec(dllimport)
#  endif
#else
#  define KALVIMO_API
#endif
