// The texts the prompt program shows: the engine's message boxes, PIN dialog, reader choice and
// fingerprint verification dialog, in English and Italian (UTF-8).
#include "vexa/platform/prompt.h"
#include "vexa/platform/prompt_finger.h"
#include "vexa/platform/stringtable.h"

namespace vexa {
namespace {

using namespace promptstr;
using namespace fingerstr;

// English texts, one entry per id from promptstr and fingerstr; the Italian table lists the same
// ids in the same order, so keep the two in step when adding or removing one. Texts are UTF-8 and
// may hold line breaks as \n, which must reach the prompt program unchanged. The %1 and %2 in the
// PIN length hint are markers for the two bounds, so every language's text for that id has to keep
// both of them.
const StringEntry kEnglish[] = {
    {kProductCaption, "Corvane"},
    {kVerifyPresence, "Verify the presence of the smartcard"},
    {kUnblockSelected, "You have selected to UNBLOCK the PIN, you must insert the PUK."},
    {kReinsertToUpdate,
     "It is necessary to reinsert the smartcard to update the last informations. If this operation will be "
     "not completed correctly, the smartcard will be unreadable or not consistent!"},
    {kDirectoryFull,
     "The smartcard cannot be updated due to a lack of memory in the GDO file. The last changes made to the "
     "contents of the smartcard will not be written. Please remove the smartcard from the reader."},
    {kNotSameCard, "The smartcard inserted is not the same as before!"},
    {kMustBeUpdated, "The smartcard must be correctly updated!"},
    {kCardNotPresent, "The smart card is not present. Please insert your smart card to complete operation."},
    {kAttention, "Attention"},
    {kPinLocked, "The PIN is locked."},
    {kInsert, "Insert"},
    {kHighEncryptionMissing,
     "High Encryption Pack is not installed!\nThis component is MANDATORY for the correct usage of Tavrix_CSP.\n"
     "Please install High Encryption Pack before use Tavrix API."},
    {kPinFieldLabel, "PIN:"},
    {kUnblockCheckBox, "Unblock PIN"},
    {kPinPadHint, "Type the PIN on the reader's keypad, then press OK."},
    {kDefaultCaption, "Smart card"},
    {kPinLengthHint, "The PIN has %1 to %2 characters."},
    {kVerifyCaption, "Verify"},
    {kButtonOk, "OK"},
    {kButtonRetry, "Retry"},
    {kButtonCancel, "Cancel"},
    {kButtonYes, "Yes"},
    {kButtonNo, "No"},
    {kSelectReader, "Select a smartcard reader"},
    {kReadersColumn, "Smart Card Readers"},
    {kCardInReader, "card inserted"},
    {kNoCardInReader, "no card"},
    {kButtonSelect, "Select"},
    {kPutFinger, "Please put finger on the sensor..."},
    {kPreparing, "Preparing operation"},
    {kReleaseFinger, "Release finger from the sensor..."},
    {kFingerAcquired, "Finger acquired..."},
    {kPoorQuality, "Finger has not a good quality..."},
    {kVerifyFinger, "Verify Finger"},
    {kFirstDefault, "First finger (Default finger)"},
    {kSecond, "Second finger"},
    {kFirst, "First finger"},
    {kSecondDefault, "Second finger (Default finger)"},
    {kVerificationStatus, "Verification Status"},
};

// Italian texts, in the same id order as the English table. Letters outside ASCII are written as
// UTF-8 byte escapes so the source stays ASCII. A C++ hex escape takes every hex digit that
// follows it, so an escape must be followed by a character that is not 0-9, a-f or A-F, or the
// literal must be split there. Each escape that appears in these texts is followed by a space, a
// dot or the end of the literal.
const StringEntry kItalian[] = {
    {kProductCaption, "Corvane"},
    {kVerifyPresence, "Verificare la presenza della smartcard"},
    {kUnblockSelected, "Hai scelto di SBLOCCARE il PIN: devi inserire il PUK."},
    {kReinsertToUpdate,
     "\xc3\x88 necessario reinserire la smartcard per aggiornare le ultime informazioni. Se questa operazione "
     "non sar\xc3\xa0 completata correttamente, la smartcard risulter\xc3\xa0 illeggibile o non consistente!"},
    {kDirectoryFull,
     "La smartcard non pu\xc3\xb2 essere aggiornata per mancanza di memoria nel file GDO. Le ultime modifiche "
     "al contenuto della smartcard non saranno scritte. Rimuovere la smartcard dal lettore."},
    {kNotSameCard, "La smartcard inserita non \xc3\xa8 la stessa di prima!"},
    {kMustBeUpdated, "La smartcard deve essere aggiornata correttamente!"},
    {kCardNotPresent, "La smartcard non \xc3\xa8 presente. Inserire la smartcard per completare l'operazione."},
    {kAttention, "Attenzione"},
    {kPinLocked, "Il PIN \xc3\xa8 bloccato."},
    {kInsert, "Inserire"},
    {kHighEncryptionMissing,
     "High Encryption Pack non \xc3\xa8 installato!\nQuesto componente \xc3\xa8 FONDAMENTALE per il corretto "
     "funzionamento del Tavrix_CSP\nSi prega di installare High Encryption Pack prima dell'uso del Tavrix API."},
    {kPinFieldLabel, "PIN:"},
    {kUnblockCheckBox, "Sblocca PIN"},
    {kPinPadHint, "Digitare il PIN sulla tastiera del lettore, poi premere OK."},
    {kDefaultCaption, "Smartcard"},
    {kPinLengthHint, "Il PIN ha da %1 a %2 caratteri."},
    {kVerifyCaption, "Verifica"},
    {kButtonOk, "OK"},
    {kButtonRetry, "Riprova"},
    {kButtonCancel, "Annulla"},
    {kButtonYes, "S\xc3\xac"},
    {kButtonNo, "No"},
    {kSelectReader, "Selezionare un lettore di smartcard"},
    {kReadersColumn, "Lettori di smartcard"},
    {kCardInReader, "carta inserita"},
    {kNoCardInReader, "nessuna carta"},
    {kButtonSelect, "Seleziona"},
    {kPutFinger, "Appoggiare il dito sul sensore..."},
    {kPreparing, "Preparazione dell'operazione"},
    {kReleaseFinger, "Sollevare il dito dal sensore..."},
    {kFingerAcquired, "Impronta acquisita..."},
    {kPoorQuality, "L'impronta non \xc3\xa8 di buona qualit\xc3\xa0..."},
    {kVerifyFinger, "Verifica impronta"},
    {kFirstDefault, "Primo dito (Dito predefinito)"},
    {kSecond, "Secondo dito"},
    {kFirst, "Primo dito"},
    {kSecondDefault, "Secondo dito (Dito predefinito)"},
    {kVerificationStatus, "Stato della verifica"},
};

}  // namespace

// Both tables sit in an anonymous namespace, so this call is the only way they reach the rest of
// the program. English is passed first and Italian second under kPromptStringModule, and the
// result is whatever RegisterStringTable returns.
bool RegisterPromptStrings() { return RegisterStringTable(kPromptStringModule, kEnglish, kItalian); }

}  // namespace vexa
