// Basic authentication against a password file as Apache's htpasswd writes it ("user:hash" a
// line), in every hash format htpasswd makes: bcrypt, APR1-MD5, SHA-1, crypt. The hashes are
// checked by apr-util, the library Apache itself checks them with.
#pragma once

#include <string>

namespace tarvo::web {

enum class TAuthnResult {
  kGranted,
  kUserNotFound,
  kPasswordMismatch,
  kGeneralError,  // the file can't be read: the request is answered 500
};

// Checks `user` and `password` against the file `passwordFile`; on kGeneralError `error` says why.
TAuthnResult CheckBasicUser(const std::string& passwordFile, const std::string& user,
                            const std::string& password, std::string& error);

}  // namespace tarvo::web
