// The texts the manager answers for the codes of its tables, in English and
// Italian, and the codes it must leave alone.
#include <gtest/gtest.h>

#include <PCSC/winscard.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "errmsg_test.h"

namespace {

using vexa::errmsg::test::Message;
using vexa::errmsg::test::ScopedLanguage;

// One expected row: the code exactly as the manager receives it, and the English and Italian texts
// it must answer, compared byte for byte.
struct TextCase {
  unsigned long code;
  const char* english;
  const char* italian;
};

// Prints the code as 0x and uppercase hexadecimal, e.g. 0xC00000A0, so a failing parameter names
// its code in gtest's output.
std::ostream& operator<<(std::ostream& os, const TextCase& c) {
  return os << "0x" << std::hex << std::uppercase << c.code;
}

// Test names carry the code in hexadecimal.
std::string Hex(unsigned long code) {
  // 24 bytes hold the leading x, at most 16 hexadecimal digits when unsigned long has 64 bits, and
  // the terminator; ULONG_MAX then gives xFFFFFFFFFFFFFFFF, 17 characters.
  char name[24];
  // The leading x keeps the name a valid gtest parameter name, which must be letters, digits or
  // underscores; 0xC0006110 becomes xC0006110.
  std::snprintf(name, sizeof name, "x%lX", code);
  return name;
}

// Each code carries a status word in its low 16 bits on the 0xC0000000 base, e.g. 0xC0006A82
// carries 6A82, "File not found.". In the three 61xx rows xx is a count in decimal: 0x10 gives "16
// bytes" and 0x01 still gives "1 bytes". The longer texts keep their \r\n line breaks in both
// languages.
const TextCase kCardCases[] = {
    // 61xx: the number of bytes waiting, in decimal, then the fixed text.
    {0xC0006101, "1 bytes of response data can be received using GET RESPONSE.",
     "1 byte di dati di risposta possono essere ricevuti con GET RESPONSE."},
    {0xC0006110, "16 bytes of response data can be received using GET RESPONSE.",
     "16 byte di dati di risposta possono essere ricevuti con GET RESPONSE."},
    {0xC00061FE, "254 bytes of response data can be received using GET RESPONSE.",
     "254 byte di dati di risposta possono essere ricevuti con GET RESPONSE."},
    {0xC0006283, "File is deactivated.", "Il file è disattivato."},
    {0xC0006300, "Authentication failed.", "Autenticazione fallita."},
    {0xC00063C1, "EEPROM written with second trial.", "EEPROM scritta al secondo tentativo."},
    {0xC0006581, "EEPROM error; command aborted.", "Errore della EEPROM; comando interrotto."},
    {0xC0006700, "LC invalid.", "LC non valido."},
    {0xC0006881, "Logical channel not supported.", "Canale logico non supportato."},
    {0xC0006981, "Command cannot be used for file structure.",
     "Il comando non può essere usato per la struttura del file."},
    {0xC0006982, "Required access right not granted.", "Diritto di accesso richiesto non concesso."},
    {0xC0006983, "BS object blocked.", "Oggetto BS bloccato."},
    {0xC0006984, "BS object has invalid format.", "L'oggetto BS ha un formato non valido."},
    {0xC0006985, "No random number available.", "Nessun numero casuale disponibile."},
    {0xC0006986, "No current EF selected.", "Nessun EF corrente selezionato."},
    {0xC0006987, "Key object for SM not found.", "Oggetto chiave per SM non trovato."},
    {0xC0006988, "Key object used for SM has invalid format.",
     "L'oggetto chiave usato per SM ha un formato non valido."},
    {0xC0006A80, "Invalid parameters in data field.", "Parametri non validi nel campo dati."},
    {0xC0006A81, "Function / mode not supported.", "Funzione / modalità non supportata."},
    {0xC0006A82, "File not found.", "File non trovato."},
    {0xC0006A83, "Record / object not found.", "Record / oggetto non trovato."},
    {0xC0006A84, "Not enough memory in file / in file system available.",
     "Memoria insufficiente nel file / nel file system."},
    {0xC0006A85, "LC does not fit the TLV structure of the data field.",
     "LC non è adeguato alla struttura TLV del campo dati."},
    {0xC0006A86, "P1 / P2 invalid.", "P1 / P2 non validi."},
    {0xC0006A87, "LC does not fit the value of P1 and/or P2.", "LC non è adeguato al valore di P1 e/o P2."},
    {0xC0006A88, "Object not found.", "Oggetto non trovato."},
    {0xC0006C00, "LE does not fit the data to be sent.", "LE non è adeguato ai dati da inviare."},
    {0xC0006D00, "INS invalid.", "INS non valido."},
    {0xC0006E00, "CLA invalid.", "CLA non valido."},
    {0xC0006F00,
     "Technical Error:\r\n1. It was tried to create more than 254 records in a file.\r\n"
     "2. Package uses SDK version which is not compatible to API version.\r\n"
     "3. Package contains invalid statements.",
     "Errore tecnico:\r\n1. Si è tentato di creare più di 254 record in un file.\r\n"
     "2. Il package usa una versione dell'SDK non compatibile con la versione dell'API.\r\n"
     "3. Il package contiene istruzioni non valide."},
    {0xC0006F81, "File is invalidated beacuse of checksum error.",
     "Il file è invalidato a causa di un errore di checksum."},
    {0xC0006F82, "Not enough memory available in XRAM.", "Memoria disponibile insufficiente nella XRAM."},
    {0xC0006F83, "Transaction error.", "Errore di transazione."},
    {0xC0006F84, "General protection fault.", "Errore generale di protezione."},
    {0xC0006F85, "Internal error of PK-PI.", "Errore interno di PK-PI."},
    {0xC0006F86, "Key Object not found.", "Oggetto chiave non trovato."},
    {0xC0006F87, "Chaining Error.", "Errore di concatenamento."},
    {0xC0006FFF,
     "Internal Assertion.\r\nThis error is no runtime error but an internal error which can occur "
     "because of a programming error only.",
     "Asserzione interna.\r\nQuesto errore non è un errore di esecuzione ma un errore interno che può "
     "verificarsi solo a causa di un errore di programmazione."},
    {0xC0009001, "Command executed correctly; EEPROM weakness detected.",
     "Comando eseguito correttamente; rilevata debolezza della EEPROM."},
    {0xC0009850, "Overflow using INCREASE / Underflow using DECREASE.",
     "Overflow con INCREASE / Underflow con DECREASE."},
};

// The PKCS#11 return values sit on the same 0xC0000000 base, so 0xC00000A0 carries 0xA0 and
// answers "PIN is incorrect."; the texts are compared exactly as written here.
const TextCase kPkcs11Cases[] = {
    {0xC0000001, "Action cancelled.", "Azione annullata."},
    {0xC0000002, "Host memory error.", "Errore di memoria dell'host."},
    {0xC0000003, "Slot ID is not valid.", "L'ID dello slot non è valido."},
    {0xC0000005, "General Error.", "Errore generico."},
    {0xC0000006, "The function has failed.", "La funzione non è riuscita."},
    {0xC0000007, "Bad arguments.", "Argomenti errati."},
    {0xC0000008, "No event occured.", "Nessun evento verificatosi."},
    {0xC0000009, "The library need to create threads.", "La libreria deve creare dei thread."},
    {0xC000000A, "The library can't use locks.", "La libreria non può usare i lock."},
    {0xC0000010, "The attribute is read-only.", "L'attributo è di sola lettura."},
    {0xC0000011, "The attribute is sensitive.", "L'attributo è sensibile."},
    {0xC0000012, "The type of the attribute is not valid.", "Il tipo dell'attributo non è valido."},
    {0xC0000013, "The value of the attribute is not vaild.", "Il valore dell'attributo non è valido."},
    {0xC0000020, "Data is invalid.", "I dati non sono validi."},
    {0xC0000021, "The range of data is invalid.", "La lunghezza dei dati non è valida."},
    {0xC0000030, "Generic device error.", "Errore generico del dispositivo."},
    {0xC0000031, "Device memory error.", "Errore di memoria del dispositivo."},
    {0xC0000032, "Device has been removed.", "Il dispositivo è stato rimosso."},
    {0xC0000040, "Encrypted data is invalid.", "I dati cifrati non sono validi."},
    {0xC0000041, "Encrypted data lenght has an invalid range.", "La lunghezza dei dati cifrati è fuori intervallo."},
    {0xC0000050, "Function cancelled.", "Funzione annullata."},
    {0xC0000051, "Function is not parallel.", "La funzione non è parallela."},
    {0xC0000054, "The function is not supported.", "La funzione non è supportata."},
    {0xC0000060, "The handle of the key is invalid.", "L'handle della chiave non è valido."},
    {0xC0000062, "Size of the key is out of range.", "La dimensione della chiave è fuori intervallo."},
    {0xC0000063, "Key type is inconsistent.", "Il tipo di chiave non è coerente."},
    {0xC0000064, "Key not needed.", "Chiave non necessaria."},
    {0xC0000065, "Key changed.", "Chiave cambiata."},
    {0xC0000066, "A key is necessary.", "È necessaria una chiave."},
    {0xC0000067, "Key is indigestible.", "La chiave non può essere digerita."},
    {0xC0000068, "This function is not permitted for this key.",
     "Questa funzione non è consentita per questa chiave."},
    {0xC0000069, "Key is not wrappable.", "La chiave non può essere incapsulata."},
    {0xC000006A, "Key is unextractable.", "La chiave non è estraibile."},
    {0xC0000070, "Mechanism is invalid.", "Il meccanismo non è valido."},
    {0xC0000071, "A parameter in the mechanism is invalid.", "Un parametro del meccanismo non è valido."},
    {0xC0000082, "Object handle is invalid.", "L'handle dell'oggetto non è valido."},
    {0xC0000090, "The operation is active.", "L'operazione è attiva."},
    {0xC0000091, "The operation is not initialized.", "L'operazione non è inizializzata."},
    {0xC00000A0, "PIN is incorrect.", "Il PIN non è corretto."},
    {0xC00000A1, "PIN is invalid.", "Il PIN non è valido."},
    {0xC00000A2, "PIN length is out of range.", "La lunghezza del PIN è fuori intervallo."},
    {0xC00000A3, "PIN ha expired.", "Il PIN è scaduto."},
    {0xC00000A4, "PIN is locked.", "Il PIN è bloccato."},
    {0xC00000B0, "The session is closed.", "La sessione è chiusa."},
    {0xC00000B1, "The number of session is out of range.", "Il numero di sessioni è fuori intervallo."},
    {0xC00000B3, "Session handle invalid.", "Handle di sessione non valido."},
    {0xC00000B4, "Session parallel not supported.", "Sessione parallela non supportata."},
    {0xC00000B5, "Session is read-only.", "La sessione è di sola lettura."},
    {0xC00000B6, "Session already exists.", "La sessione esiste già."},
    {0xC00000B7, "Session read-only exists.", "Esiste una sessione di sola lettura."},
    {0xC00000B8, "Session read-write SO already exists.", "Esiste già una sessione SO di lettura e scrittura."},
    {0xC00000C0, "Signature is invalid.", "La firma non è valida."},
    {0xC00000C1, "Signature length is not valid.", "La lunghezza della firma non è valida."},
    {0xC00000D0, "The template is incomplete.", "Il modello è incompleto."},
    {0xC00000D1, "The template is inconsistent.", "Il modello non è coerente."},
    {0xC00000E0, "Token not present.", "Token non presente."},
    {0xC00000E1, "Token not recognized.", "Token non riconosciuto."},
    {0xC00000E2, "Token is write-protected.", "Il token è protetto da scrittura."},
    {0xC00000F0, "Unwrapping key has an invalid handle.", "La chiave di unwrapping ha un handle non valido."},
    {0xC00000F1, "Unwrapping key has an invalid size.", "La chiave di unwrapping ha una dimensione non valida."},
    {0xC00000F2, "Unwrapping key type is inconsistent.", "Il tipo della chiave di unwrapping non è coerente."},
    {0xC0000100, "User already logged in.", "Utente già autenticato."},
    {0xC0000101, "User is not logged in.", "L'utente non è autenticato."},
    {0xC0000102, "User PIN is not initialized.", "Il PIN utente non è inizializzato."},
    {0xC0000103, "User type is invalid.", "Il tipo di utente non è valido."},
    {0xC0000104, "Another user is already logged in.", "Un altro utente è già autenticato."},
    {0xC0000105, "Too many type of users.", "Troppi tipi di utenti."},
    {0xC0000110, "Key wrapped is invalid.", "La chiave wrapped non è valida."},
    {0xC0000112, "Key wrapped has an invalid range.", "La chiave wrapped ha una lunghezza fuori intervallo."},
    {0xC0000113, "Wrapping key has an invalid handle.", "La chiave di wrapping ha un handle non valido."},
    {0xC0000114, "Wrapping key has an invalid range.", "La chiave di wrapping ha una dimensione fuori intervallo."},
    {0xC0000115, "Wrapping key has an inconsistent type.", "La chiave di wrapping ha un tipo non coerente."},
    {0xC0000120, "Random seed not supported.", "Seme casuale non supportato."},
    {0xC0000121, "Unable to generate random numbers.", "Impossibile generare numeri casuali."},
    {0xC0000150, "Buffer is too small.", "Il buffer è troppo piccolo."},
    {0xC0000160, "Saved state is invalid.", "Lo stato salvato non è valido."},
    {0xC0000170, "Information is sensitive.", "L'informazione è sensibile."},
    {0xC0000180, "The state is unsaveable.", "Lo stato non può essere salvato."},
    {0xC0000190, "Library not initialized.", "Libreria non inizializzata."},
    {0xC0000191, "Library already initialized.", "Libreria già inizializzata."},
    {0xC00001A0, "Mutex bad.", "Mutex non valido."},
    {0xC00001A1, "Mutex not locked.", "Mutex non bloccato."},
};

// gtest builds a fresh fixture for each parameter, so each code gets its own manager.
class ErrmsgTableText : public ::testing::TestWithParam<TextCase> {
 protected:
  // Built before the test switches language, so one manager serves every language of the loop; the
  // tests expect the language to be taken at each lookup, not when the manager is made.
  CErrorMngr m_mngr;
};

// Both text forms answer the same text; the fixed-capacity buffer holds every
// text of the tables whole.
void ExpectText(CErrorMngr& mngr, unsigned long code, const std::string& expected) {
  // Message also fails this expectation when a FALSE answer changed the text, since it then
  // returns a description string instead of nullopt.
  EXPECT_EQ(Message(mngr, code), expected);
  // The buffer is filled with 'x' and has no terminator of its own, so std::string(buffer.data())
  // stops only where the manager wrote one; a table text of VEXA_ERROR_MESSAGE_MAX bytes or more
  // would come back cut and fail the comparison.
  std::vector<char> buffer(VEXA_ERROR_MESSAGE_MAX, 'x');
  // ASSERT_TRUE leaves only this helper on failure; the calling loop goes on to its next language.
  ASSERT_TRUE(mngr.GetErrorMessage(code, buffer.data()));
  EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST_P(ErrmsgTableText, English) {
  // "C" and an English locale give English, and so does a German locale, for which the tables hold
  // no texts.
  for (const char* lang : {"C", "en_US.UTF-8", "de_DE.UTF-8"}) {
    // SCOPED_TRACE tags every failure of this iteration with the language, since one code is
    // checked three times in one test.
    SCOPED_TRACE(lang);
    // Destroyed at the end of each iteration, so only one ScopedLanguage is alive at a time and
    // LC_ALL holds its prior value again after the loop.
    ScopedLanguage language(lang);
    ExpectText(m_mngr, GetParam().code, GetParam().english);
  }
}

TEST_P(ErrmsgTableText, Italian) {
  // Italian is expected with country and encoding, with another country, and as the bare language
  // code, so neither the country nor the encoding part changes the answer.
  for (const char* lang : {"it_IT.UTF-8", "it_CH", "it"}) {
    SCOPED_TRACE(lang);
    ScopedLanguage language(lang);
    ExpectText(m_mngr, GetParam().code, GetParam().italian);
  }
}

// Both tables feed the same fixture; a failure reads, e.g., as
// CardStatus/ErrmsgTableText.English/xC0006110.
INSTANTIATE_TEST_SUITE_P(CardStatus, ErrmsgTableText, ::testing::ValuesIn(kCardCases),
                         [](const auto& info) { return Hex(info.param.code); });
INSTANTIATE_TEST_SUITE_P(Pkcs11, ErrmsgTableText, ::testing::ValuesIn(kPkcs11Cases),
                         [](const auto& info) { return Hex(info.param.code); });

// Codes no built-in supplier knows: FALSE, the text and the buffer untouched.
class ErrmsgLeftAlone : public ::testing::TestWithParam<unsigned long> {
 protected:
  CErrorMngr m_mngr;
};

// Each unknown code is tried through three forms in two languages: the CString form through
// Message, a small buffer with its size, and the fixed-capacity form.
TEST_P(ErrmsgLeftAlone, AnswersFalseAndTouchesNothing) {
  for (const char* lang : {"C", "it_IT.UTF-8"}) {
    ScopedLanguage language(lang);
    // The << lang names the language on this expectation only; the buffer checks below fail
    // without it.
    EXPECT_EQ(Message(m_mngr, GetParam()), std::nullopt) << lang;
    // 16 bytes, of which "untouched" and its terminator fill ten.
    char buffer[16] = "untouched";
    EXPECT_FALSE(m_mngr.GetErrorMessage(GetParam(), buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "untouched");
    // Filled with 'x' and no terminator, so any byte the manager wrote, even one terminator at
    // byte 0, shows in the whole-vector comparison below.
    std::vector<char> big(VEXA_ERROR_MESSAGE_MAX, 'x');
    EXPECT_FALSE(m_mngr.GetErrorMessage(GetParam(), big.data()));
    EXPECT_EQ(big, std::vector<char>(VEXA_ERROR_MESSAGE_MAX, 'x'));
  }
}

// The codes probe each table's edges: 0xC0006100 and 0xC00061FF lie just outside 61xx's 01 to FE
// range, 6C is held only as 6C00, and 0xC00100A0, 0x1C00000A0 and 0xFFFFFFFFC00000A0 keep a known
// low part under other upper bits, so a lookup must compare the whole code and not just its low 16
// bits.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrmsgLeftAlone,
    ::testing::Values(
        // 61xx ends: 00 and FF are outside the range.
        0xC0006100UL, 0xC00061FFUL,
        // Status words the table does not hold, 6Cxx with a count included.
        0xC0006C05UL, 0xC0006CFFUL, 0xC0009000UL, 0xC0006284UL, 0xC0006F88UL, 0xC0006A89UL, 0xC0006200UL,
        // PKCS#11 values the table does not hold (CKR_OK, gaps, past the end, vendor).
        0xC0000000UL, 0xC0000004UL, 0xC0000081UL, 0xC00000B2UL, 0xC0000111UL, 0xC00001A2UL,
        0xC0008000UL,
        // Above the 16-bit field or the 32-bit code, or without the base.
        0xC00100A0UL, 0x1C00000A0UL, 0xFFFFFFFFC00000A0UL, 0x40006982UL, 0x6982UL, 0xA0UL,
        // Neither an errno value nor a PC/SC code.
        4096UL, 5000UL, 0x80100000UL, 0x80100018UL, 0x80100099UL, 0x8010006EUL, 0x80100002FFUL,
        ULONG_MAX),
    [](const auto& info) { return Hex(info.param); });

// The system supplier: errno texts and PC/SC texts, in either language (they
// come from the system, not from the tables).
struct SystemCase {
  // An errno number or a PC/SC SCARD_ constant passed as it is, without the 0xC0000000 base the
  // table codes carry.
  unsigned long code;
  const char* text;
};

// Prints the expected text, which names the case more clearly than its number in a failure
// message.
std::ostream& operator<<(std::ostream& os, const SystemCase& c) { return os << c.text; }

class ErrmsgSystemText : public ::testing::TestWithParam<SystemCase> {
 protected:
  CErrorMngr m_mngr;
};

// The same text is expected under "C" and under Italian, so these texts do not follow the user's
// language the way the table texts do.
TEST_P(ErrmsgSystemText, KnowsTheCode) {
  for (const char* lang : {"C", "it_IT.UTF-8"}) {
    ScopedLanguage language(lang);
    EXPECT_EQ(Message(m_mngr, GetParam().code), std::string(GetParam().text)) << lang;
  }
}

// Names again come from Hex of the raw code, so an errno case such as ENOENT is named by its
// number in hexadecimal, like the table cases.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrmsgSystemText,
    ::testing::Values(SystemCase{EACCES, "Permission denied"}, SystemCase{ENOENT, "No such file or directory"},
                      SystemCase{ENOMEM, "Cannot allocate memory"},
                      SystemCase{SCARD_W_REMOVED_CARD, "Card was removed."},
                      SystemCase{SCARD_E_CANCELLED, "Command cancelled."},
                      SystemCase{SCARD_E_READER_UNAVAILABLE, "Reader is unavailable."},
                      SystemCase{SCARD_F_INTERNAL_ERROR, "Internal error."},
                      SystemCase{SCARD_E_NO_SERVICE, "Service not available."}),
    [](const auto& info) { return Hex(info.param.code); });

}  // namespace
