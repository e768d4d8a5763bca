/*
 * Ties CryptoAPI stores, certificates, chains and chain engines to unique_ptr, so each is released
 * once on every way out, exceptions included; an empty handle releases nothing.
 */
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <memory>

namespace klv {

// Owners of CryptoAPI's certificate objects, each closed by its own function.
struct CCertificateStoreClose {
    // With flags 0, certificate contexts still held elsewhere stay valid after the close; the
    // store's memory goes when the last is freed.
    void operator()(void* store) const noexcept { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct CCertificateFree {
    void operator()(const CERT_CONTEXT* certificate) const noexcept { CertFreeCertificateContext(certificate); }
};
struct CCertificateChainFree {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const noexcept { CertFreeCertificateChain(chain); }
};
struct CChainEngineFree {
    void operator()(void* engine) const noexcept { CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(engine)); }
};

using CCertificateStoreHandle = std::unique_ptr<void, CCertificateStoreClose>;
using CCertificateHandle = std::unique_ptr<const CERT_CONTEXT, CCertificateFree>;
using CCertificateChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, CCertificateChainFree>;
using CChainEngineHandle = std::unique_ptr<void, CChainEngineFree>;

}  // namespace klv
