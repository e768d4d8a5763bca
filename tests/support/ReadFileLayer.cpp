#include "ReadFileLayer.h"

#include "layers/LayerRequest.h"

#include <vesk/Error.h>

CReadFileLayer::CReadFileLayer(const std::string& path) : path(path), file(path, std::ios::binary) {
    if (!file) throw vesk::CError(vesk::String(L"Cannot open ") + vesk::String(std::wstring(path.begin(), path.end()).c_str()));
    file.seekg(0, std::ios::end);
    size = static_cast<long long>(file.tellg());
}

void CReadFileLayer::read(long long offset, void* data, size_t length) {
    klv::ensureWithinLayer(offset, length, size, L"CReadFileLayer read");
    if (length == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    file.clear();
    file.seekg(offset);
    file.read(static_cast<char*>(data), static_cast<std::streamsize>(length));
    if (static_cast<size_t>(file.gcount()) != length)
        throw vesk::CError(L"The file ended before the bytes asked for.", L"sys", 38);
}

void CReadFileLayer::write(long long, const void*, size_t) { klv::ensureLayerWritable(false, L"CReadFileLayer write"); }
