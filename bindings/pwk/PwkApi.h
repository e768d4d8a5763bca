/*
 * PWK_BUILDING decides whether PWK_API exports or imports the marked symbols.
 */
#pragma once

#if defined(PWK_BUILDING)
#  define PWK_API __declspec(dllexport)
#else
#  define PWK_API __declspec(dllimport)
#endif
