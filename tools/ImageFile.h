#pragma once

#include <string>

// Makes a new image file of size bytes, sparse where the file system can: a new disk reads as
// zeros and takes room only where it is written. Refuses an existing file (the "sys" error 80)
// and leaves no file behind when it fails part way.
void createSparseImage(const std::wstring& path, long long size);
