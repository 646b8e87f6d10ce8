// Routines every user of OpenSSL in the system shares: the text of the last
// OpenSSL error (the tail of nearly every crypto error message), the one-time
// registration of ciphers and digests, the PEM pass-phrase callback, the
// deleter of RSA keys and the text of an X.509 verification error.
#pragma once

#include <memory>
#include <string>

#include "Crypto/OpenSSLPtr.h"

/// Takes the earliest error off the calling thread's OpenSSL error queue and
/// returns OpenSSL's standard text for it ("error:" + eight hex digits +
/// ":library:function:reason"); with an empty queue, OpenSSL's text for code
/// 0. Loads OpenSSL's error texts once per process on first use.
std::string GetOpenSslError();

/// Builds the message of a failed OpenSSL call: `prefix` (the call's name and
/// " failed: ") followed by GetOpenSslError, then empties the rest of the
/// calling thread's error queue, so that errors left over from this failure
/// never end up in the message of a later one.
std::string OpenSslFailure(const std::string& prefix);

/// Makes sure that ciphers and digests can be looked up by name (those named
/// in the headers of protected PEM keys): registers them all only when
/// "aes-256-cbc" is not yet known. Cheap after the first call; any thread.
void EnsureOpenSslAlgorithms();

/// OpenSSL's PEM pass-phrase callback. `user_data` is the NUL-terminated pass
/// phrase; copies at most `size` bytes of it (no terminating NUL) into
/// `buffer` and returns the count. Never prompts.
int PassphraseCallback(char* buffer, int size, int rwflag, void* userData);

/// OpenSSL's PEM pass-phrase callback for keys read without a pass phrase:
/// refuses to supply one, so a protected key fails to load instead of
/// OpenSSL asking on the terminal.
int NoPassphraseCallback(char* buffer, int size, int rwflag, void* userData);

/// Frees an RSA key. Keys are held as OpenSSL EVP keys of type RSA, so this is
/// the EVP key deleter.
using RsaKeyDeleter = OpenSSLDeleters::EvpPkey;
using RsaKeyPtr = std::unique_ptr<evp_pkey_st, RsaKeyDeleter>;

/// OpenSSL's description of an X.509 verification error code ("ok" for 0,
/// "certificate has expired" for 10).
std::string X509ErrorText(int code);
