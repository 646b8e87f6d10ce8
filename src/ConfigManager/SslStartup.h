// The once-per-process preparation of the TLS client side: one client
// context with fixed settings, pointed at the CA certificates the machine
// offers, installed as the default client context of the SSL manager, from
// which HTTPS clients without a context of their own take theirs.
#pragma once

#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

/// Runs the start-up once per process; later calls return at once. When the
/// start-up throws (a context that cannot be made, an unreadable candidate
/// path), the exception reaches the caller and a later call tries again.
void InitializeSSL();

/// Chooses the CA file and directory (the environment's SSL_CERT_FILE and
/// SSL_CERT_DIR first, then OpenSSL's defaults, then fixed system paths) and
/// loads them into `context`. Logs the choice; a failed load is logged as a
/// warning and nothing is thrown.
void ConfigureCALocations(SSL_CTX* context);

/// The first candidate that is not null and exists (any kind of entry); an
/// empty text when none does. Throws std::filesystem::filesystem_error when
/// a candidate's status cannot be read.
std::string FindExistingPath(const std::vector<const char*>& candidates);
