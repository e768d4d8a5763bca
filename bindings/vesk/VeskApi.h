#pragma once

// The framework is a shared library of its own on Windows, so that the library and its host
// share one log sink, one random generator and one set of type identities.
#if defined(_WIN32) && !defined(VESK_STATIC)
#  if defined(VESK_BUILDING)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  define VESK_API
#endif
