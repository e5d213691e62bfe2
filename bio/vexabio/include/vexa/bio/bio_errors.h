// Status codes of the biometric library: 0 for success, negative for errors.
// getErrorText gives the text of each.
#pragma once

#include "vexa/platform/export.h"

enum : long {
  BIO_SUCCESS = 0,
  BIO_ERR_NO_DEVICE = -1,           // "Can't find biometric reader device"
  BIO_ERR_MEMORY = -2,              // "Can't allocate memory"
  BIO_ERR_PARAM = -3,               // "Function called with wrong parameters"
  BIO_ERR_FORMAT = -4,              // "Can't handle data because of wrong format"
  BIO_ERR_USER_BREAK = -5,          // "User break"
  BIO_ERR_COMM = -6,                // "Can't communicate to biometric reader device"
  BIO_ERR_NOT_INIT = -7,            // "Biometric software wasn't initialized"
  BIO_ERR_UNKNOWN = -8,             // "Unknown error"
  BIO_ERR_FILE_NOT_FOUND = -9,      // "File not found"
  BIO_ERR_FILE_FORMAT = -10,        // "File has invalid format"
  BIO_ERR_BUSY = -11,               // "Biometric reader device is busy"
  BIO_ERR_NOT_AVAILABLE = -12,      // "Functionality currently not available"
  BIO_ERR_SELFTEST = -13,           // "Selftest of biometric sensor failed"
  BIO_ERR_TAG_SIZE = -14,           // "Tag must consist of 1 or 2 bytes"
  BIO_ERR_TAG_PRIMITIVE = -15,      // "Invalid tag for primitive TLV structure"
  BIO_ERR_TAG_SECOND_BYTE = -16,    // "Invalid second byte of tag"
  BIO_ERR_LEN_MISSING = -17,        // "Length byte missing"
  BIO_ERR_LEN_INVALID = -18,        // "Length byte invalid"
  BIO_ERR_SUBTAG_NOT_FOUND = -19,   // "Sub tag not found"
  BIO_ERR_SUBTAG_NOT_UNIQUE = -20,  // "Sub tags must be unique"
  BIO_ERR_UNKNOWN_ALGORITHM = -21,  // "Unknown algorithm"
  BIO_ERR_INVALID_VERSION = -22,    // "Invalid version of this algorithm"
  BIO_ERR_TIMEOUT = -23,            // "Timeout occured"
};

// The library's version: 4.
VEXA_API long getBioLibVersion();
// The English text of a status code; "Unknown error value, no description
// available" for a code outside the table. The text is static.
VEXA_API const char* getErrorText(long code);
