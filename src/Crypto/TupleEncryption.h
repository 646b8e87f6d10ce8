// Encrypts an encoded tuple of any length under an RSA key piece by piece:
// each piece becomes one blob element of an outer tuple, and decryption puts
// the encoded bytes together again. The bytes are treated as an opaque string.
#pragma once

class ConstTuple;
class RSACryptoBase;
class Tuple;

/// The encrypted form of `plain`: one blob element per piece of at most
/// crypto.GetMaxBytesDecrypted() bytes, holding that piece's cipher text; an
/// empty input gives a tuple without elements. Errors of the crypto object
/// pass through; a piece size below 1 raises CryptoException "Invalid piece
/// size".
Tuple EncryptToTuple(const RSACryptoBase& crypto, const ConstTuple& plain);

/// The tuple whose encoded bytes EncryptToTuple encrypted, positioned at its
/// first element. Elements that are not blobs or strings, or that do not fit
/// the encrypted tuple's bytes, raise CryptoException "Invalid encrypted
/// tuple element" before anything is decrypted.
Tuple DecryptFromTuple(const RSACryptoBase& crypto, const ConstTuple& encrypted);
