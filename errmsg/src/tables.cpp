/*
 * Holds the English and Italian texts of the card status and PKCS#11 suppliers as two constant
 * tables. Each row gives a string id, the code value it answers and its two texts. A lookup scans
 * one table for a value and returns the row's id. The supplier then loads the text by that id from
 * kStringModule, which EnsureStringTable fills once per process from both tables, under a lock,
 * before the first load. Rows with value 0 are reached only by id, never by a lookup.
 */
#include "tables.h"

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vexa/platform/stringtable.h"

namespace vexa::errmsg {
namespace {

// Each value is SW1 SW2 as one 16-bit number, matched against the code with kCodeBase removed. For
// example, 0xC0006A82 gives 0x6A82 and id 21, "File not found.". The first three rows carry value
// 0: FindId skips them, and they are loaded directly by id, as kIdResponseBytes is appended after
// the decimal count of a 61xx word. Rows need not follow id or value order, because the lookup
// scans every row; id 41 sits among the 6Axx rows. Texts containing \r\n reach the user on several
// lines.
constexpr TextRow kCardRows[] = {
    {kIdError, 0, "Error", "Errore"},
    {kIdAttention, 0, "Attention", "Attenzione"},
    {kIdResponseBytes, 0, " bytes of response data can be received using GET RESPONSE.",
     " byte di dati di risposta possono essere ricevuti con GET RESPONSE."},
    {4, 0x6283, "File is deactivated.", "Il file è disattivato."},
    {6, 0x6300, "Authentication failed.", "Autenticazione fallita."},
    {7, 0x63C1, "EEPROM written with second trial.", "EEPROM scritta al secondo tentativo."},
    {8, 0x6581, "EEPROM error; command aborted.", "Errore della EEPROM; comando interrotto."},
    {9, 0x6700, "LC invalid.", "LC non valido."},
    {10, 0x6881, "Logical channel not supported.", "Canale logico non supportato."},
    {11, 0x6981, "Command cannot be used for file structure.",
     "Il comando non può essere usato per la struttura del file."},
    {12, 0x6982, "Required access right not granted.", "Diritto di accesso richiesto non concesso."},
    {13, 0x6983, "BS object blocked.", "Oggetto BS bloccato."},
    {14, 0x6984, "BS object has invalid format.", "L'oggetto BS ha un formato non valido."},
    {15, 0x6985, "No random number available.", "Nessun numero casuale disponibile."},
    {16, 0x6986, "No current EF selected.", "Nessun EF corrente selezionato."},
    {17, 0x6987, "Key object for SM not found.", "Oggetto chiave per SM non trovato."},
    {18, 0x6988, "Key object used for SM has invalid format.",
     "L'oggetto chiave usato per SM ha un formato non valido."},
    {19, 0x6A80, "Invalid parameters in data field.", "Parametri non validi nel campo dati."},
    {20, 0x6A81, "Function / mode not supported.", "Funzione / modalità non supportata."},
    {21, 0x6A82, "File not found.", "File non trovato."},
    {22, 0x6A83, "Record / object not found.", "Record / oggetto non trovato."},
    {41, 0x6A84, "Not enough memory in file / in file system available.",
     "Memoria insufficiente nel file / nel file system."},
    {23, 0x6A85, "LC does not fit the TLV structure of the data field.",
     "LC non è adeguato alla struttura TLV del campo dati."},
    {24, 0x6A86, "P1 / P2 invalid.", "P1 / P2 non validi."},
    {25, 0x6A87, "LC does not fit the value of P1 and/or P2.", "LC non è adeguato al valore di P1 e/o P2."},
    {26, 0x6A88, "Object not found.", "Oggetto non trovato."},
    {27, 0x6C00, "LE does not fit the data to be sent.", "LE non è adeguato ai dati da inviare."},
    {28, 0x6D00, "INS invalid.", "INS non valido."},
    {29, 0x6E00, "CLA invalid.", "CLA non valido."},
    {30, 0x6F00,
     "Technical Error:\r\n"
     "1. It was tried to create more than 254 records in a file.\r\n"
     "2. Package uses SDK version which is not compatible to API version.\r\n"
     "3. Package contains invalid statements.",
     "Errore tecnico:\r\n"
     "1. Si è tentato di creare più di 254 record in un file.\r\n"
     "2. Il package usa una versione dell'SDK non compatibile con la versione dell'API.\r\n"
     "3. Il package contiene istruzioni non valide."},
    {31, 0x6F81, "File is invalidated beacuse of checksum error.",
     "Il file è invalidato a causa di un errore di checksum."},
    {32, 0x6F82, "Not enough memory available in XRAM.", "Memoria disponibile insufficiente nella XRAM."},
    {33, 0x6F83, "Transaction error.", "Errore di transazione."},
    {34, 0x6F84, "General protection fault.", "Errore generale di protezione."},
    {35, 0x6F85, "Internal error of PK-PI.", "Errore interno di PK-PI."},
    {36, 0x6F86, "Key Object not found.", "Oggetto chiave non trovato."},
    {37, 0x6F87, "Chaining Error.", "Errore di concatenamento."},
    {38, 0x6FFF,
     "Internal Assertion.\r\n"
     "This error is no runtime error but an internal error which can occur because of a programming "
     "error only.",
     "Asserzione interna.\r\n"
     "Questo errore non è un errore di esecuzione ma un errore interno che può verificarsi solo a "
     "causa di un errore di programmazione."},
    {39, 0x9001, "Command executed correctly; EEPROM weakness detected.",
     "Comando eseguito correttamente; rilevata debolezza della EEPROM."},
    {40, 0x9850, "Overflow using INCREASE / Underflow using DECREASE.",
     "Overflow con INCREASE / Underflow con DECREASE."},
};

// Each value is a CKR value, matched after kCodeBase is stripped, so only values up to 0xFFFF can
// match; every row here is at most 0x1A1. The rows are not sorted by value (0x82 follows 0x1A0),
// which the linear scan allows. No row has value 0, so kCodeBase + 0 gets no text here. For
// example, 0xC0000150 gives 0x150 and id 79, "Buffer is too small.".
constexpr TextRow kPkcs11Rows[] = {
    {42, 0x01, "Action cancelled.", "Azione annullata."},
    {43, 0x02, "Host memory error.", "Errore di memoria dell'host."},
    {44, 0x03, "Slot ID is not valid.", "L'ID dello slot non è valido."},
    {45, 0x05, "General Error.", "Errore generico."},
    {46, 0x06, "The function has failed.", "La funzione non è riuscita."},
    {47, 0x07, "Bad arguments.", "Argomenti errati."},
    {48, 0x08, "No event occured.", "Nessun evento verificatosi."},
    {49, 0x09, "The library need to create threads.", "La libreria deve creare dei thread."},
    {50, 0x0A, "The library can't use locks.", "La libreria non può usare i lock."},
    {51, 0x10, "The attribute is read-only.", "L'attributo è di sola lettura."},
    {52, 0x11, "The attribute is sensitive.", "L'attributo è sensibile."},
    {53, 0x12, "The type of the attribute is not valid.", "Il tipo dell'attributo non è valido."},
    {54, 0x13, "The value of the attribute is not vaild.", "Il valore dell'attributo non è valido."},
    {55, 0x20, "Data is invalid.", "I dati non sono validi."},
    {56, 0x21, "The range of data is invalid.", "La lunghezza dei dati non è valida."},
    {57, 0x30, "Generic device error.", "Errore generico del dispositivo."},
    {58, 0x31, "Device memory error.", "Errore di memoria del dispositivo."},
    {59, 0x32, "Device has been removed.", "Il dispositivo è stato rimosso."},
    {60, 0x40, "Encrypted data is invalid.", "I dati cifrati non sono validi."},
    {61, 0x41, "Encrypted data lenght has an invalid range.",
     "La lunghezza dei dati cifrati è fuori intervallo."},
    {62, 0x50, "Function cancelled.", "Funzione annullata."},
    {63, 0x51, "Function is not parallel.", "La funzione non è parallela."},
    {64, 0x54, "The function is not supported.", "La funzione non è supportata."},
    {65, 0x60, "The handle of the key is invalid.", "L'handle della chiave non è valido."},
    {66, 0x62, "Size of the key is out of range.", "La dimensione della chiave è fuori intervallo."},
    {67, 0x63, "Key type is inconsistent.", "Il tipo di chiave non è coerente."},
    {68, 0x64, "Key not needed.", "Chiave non necessaria."},
    {69, 0x65, "Key changed.", "Chiave cambiata."},
    {70, 0x66, "A key is necessary.", "È necessaria una chiave."},
    {71, 0x67, "Key is indigestible.", "La chiave non può essere digerita."},
    {72, 0x68, "This function is not permitted for this key.",
     "Questa funzione non è consentita per questa chiave."},
    {73, 0x69, "Key is not wrappable.", "La chiave non può essere incapsulata."},
    {74, 0x6A, "Key is unextractable.", "La chiave non è estraibile."},
    {75, 0x70, "Mechanism is invalid.", "Il meccanismo non è valido."},
    {76, 0x71, "A parameter in the mechanism is invalid.", "Un parametro del meccanismo non è valido."},
    {77, 0x120, "Random seed not supported.", "Seme casuale non supportato."},
    {78, 0x121, "Unable to generate random numbers.", "Impossibile generare numeri casuali."},
    {79, 0x150, "Buffer is too small.", "Il buffer è troppo piccolo."},
    {80, 0x160, "Saved state is invalid.", "Lo stato salvato non è valido."},
    {81, 0x170, "Information is sensitive.", "L'informazione è sensibile."},
    {82, 0x1A0, "Mutex bad.", "Mutex non valido."},
    {83, 0x82, "Object handle is invalid.", "L'handle dell'oggetto non è valido."},
    {84, 0x90, "The operation is active.", "L'operazione è attiva."},
    {85, 0x91, "The operation is not initialized.", "L'operazione non è inizializzata."},
    {86, 0xA0, "PIN is incorrect.", "Il PIN non è corretto."},
    {87, 0xA1, "PIN is invalid.", "Il PIN non è valido."},
    {88, 0xA2, "PIN length is out of range.", "La lunghezza del PIN è fuori intervallo."},
    {89, 0xA3, "PIN ha expired.", "Il PIN è scaduto."},
    {90, 0xA4, "PIN is locked.", "Il PIN è bloccato."},
    {91, 0xB0, "The session is closed.", "La sessione è chiusa."},
    {92, 0xB1, "The number of session is out of range.", "Il numero di sessioni è fuori intervallo."},
    {93, 0xB3, "Session handle invalid.", "Handle di sessione non valido."},
    {94, 0xB4, "Session parallel not supported.", "Sessione parallela non supportata."},
    {95, 0xB5, "Session is read-only.", "La sessione è di sola lettura."},
    {96, 0xB6, "Session already exists.", "La sessione esiste già."},
    {97, 0xB7, "Session read-only exists.", "Esiste una sessione di sola lettura."},
    {98, 0xB8, "Session read-write SO already exists.",
     "Esiste già una sessione SO di lettura e scrittura."},
    {99, 0xC0, "Signature is invalid.", "La firma non è valida."},
    {100, 0xC1, "Signature length is not valid.", "La lunghezza della firma non è valida."},
    {101, 0xD0, "The template is incomplete.", "Il modello è incompleto."},
    {102, 0xD1, "The template is inconsistent.", "Il modello non è coerente."},
    {103, 0xE0, "Token not present.", "Token non presente."},
    {104, 0xE1, "Token not recognized.", "Token non riconosciuto."},
    {105, 0xE2, "Token is write-protected.", "Il token è protetto da scrittura."},
    {106, 0xF0, "Unwrapping key has an invalid handle.", "La chiave di unwrapping ha un handle non valido."},
    {107, 0xF1, "Unwrapping key has an invalid size.",
     "La chiave di unwrapping ha una dimensione non valida."},
    {108, 0xF2, "Unwrapping key type is inconsistent.",
     "Il tipo della chiave di unwrapping non è coerente."},
    {109, 0x100, "User already logged in.", "Utente già autenticato."},
    {110, 0x101, "User is not logged in.", "L'utente non è autenticato."},
    {111, 0x102, "User PIN is not initialized.", "Il PIN utente non è inizializzato."},
    {112, 0x103, "User type is invalid.", "Il tipo di utente non è valido."},
    {113, 0x104, "Another user is already logged in.", "Un altro utente è già autenticato."},
    {114, 0x105, "Too many type of users.", "Troppi tipi di utenti."},
    {115, 0x110, "Key wrapped is invalid.", "La chiave wrapped non è valida."},
    {116, 0x112, "Key wrapped has an invalid range.", "La chiave wrapped ha una lunghezza fuori intervallo."},
    {117, 0x113, "Wrapping key has an invalid handle.", "La chiave di wrapping ha un handle non valido."},
    {118, 0x114, "Wrapping key has an invalid range.",
     "La chiave di wrapping ha una dimensione fuori intervallo."},
    {119, 0x115, "Wrapping key has an inconsistent type.", "La chiave di wrapping ha un tipo non coerente."},
    {120, 0x180, "The state is unsaveable.", "Lo stato non può essere salvato."},
    {121, 0x190, "Library not initialized.", "Libreria non inizializzata."},
    {122, 0x191, "Library already initialized.", "Libreria già inizializzata."},
    {123, 0x1A1, "Mutex not locked.", "Mutex non bloccato."},
};

// Returns the id of the first row whose value matches, so with a repeated value the earlier row
// would win. Rows with value 0 are text-only rows and are skipped, so a status word or CKR value
// of 0 gives nullopt.
std::optional<UINT> FindId(std::span<const TextRow> rows, unsigned long value) noexcept {
  for (const TextRow& row : rows)
    if (row.value != 0 && row.value == value) return row.id;
  // nullopt makes the supplier answer FALSE and leaves the code to the next supplier in the list.
  return std::nullopt;
}

// Whether the tables are registered; guarded by g_registerLock, which also keeps
// two first callers from registering at once.
std::mutex g_registerLock;
// Set only after a successful registration, so a failed attempt leaves it false and the next
// lookup tries again.
bool g_registered = false;

}  // namespace

// Spans over the static arrays: nothing is copied, and they stay valid for the life of the
// process.
std::span<const TextRow> CardStatusRows() noexcept { return kCardRows; }
std::span<const TextRow> Pkcs11Rows() noexcept { return kPkcs11Rows; }

// Callers pass the status word or CKR value with kCodeBase already removed, as the suppliers do
// through Offset.
std::optional<UINT> CardStatusId(unsigned long sw) noexcept { return FindId(kCardRows, sw); }
std::optional<UINT> Pkcs11Id(unsigned long rv) noexcept { return FindId(kPkcs11Rows, rv); }

// Registers both tables' texts once per process; later calls only take the lock and return. The
// lock is held through RegisterStringTable, so a second first caller waits and then sees
// g_registered set instead of registering again.
void EnsureStringTable() {
  std::lock_guard<std::mutex> guard(g_registerLock);  // guards g_registered and the registration
  if (g_registered) return;
  // Both lists are filled in the same row order, card rows first and then PKCS#11 rows, so entry i
  // of each list carries the same id. Each holds 122 entries: 40 card rows and 82 PKCS#11 rows.
  std::vector<StringEntry> english;
  std::vector<StringEntry> italian;
  english.reserve(std::size(kCardRows) + std::size(kPkcs11Rows));
  // english.capacity() is at least the reserved sum, so italian never reallocates while it is
  // filled.
  italian.reserve(english.capacity());
  for (std::span<const TextRow> rows : {std::span<const TextRow>(kCardRows), std::span<const TextRow>(kPkcs11Rows)})
    for (const TextRow& row : rows) {
      english.push_back({row.id, row.english});
      italian.push_back({row.id, row.italian});
    }
  // On failure the exception leaves g_registered false, so the next call retries; a bad_alloc from
  // push_back does the same. The exception leaves through the supplier's GetErrorMessage, and the
  // manager's Boundary answers FALSE for it.
  if (!RegisterStringTable(kStringModule, english, italian))
    throw std::runtime_error("error message texts could not be registered");
  g_registered = true;
}

}  // namespace vexa::errmsg
