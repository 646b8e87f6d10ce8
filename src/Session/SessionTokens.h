// The tokens a session login hands the hub.
#pragma once

#include "Platform/SecureString.h"

/// An identity token and an access token, in that order: a single sign-on
/// pair, the hub token of a password login (with an empty access token), or
/// a kelsum token as access token (with an empty identity token).
struct UserTokens {
  SecureString idToken;
  SecureString accessToken;
};
