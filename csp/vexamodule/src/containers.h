// Containers on the card: names given to CPAcquireContext, reader selection,
// the default container of a reader, existence, deletion and enumeration.
// Every function runs inside the frame (provider lock held).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "provider_state.h"

namespace vexa::csp {

// A container name as CPAcquireContext takes it: "\\.\<reader>\<container>"
// names the reader (an empty container: the reader's default container);
// anything else is a plain container name.
struct ContainerName {
  bool hasReader = false;
  std::string reader;
  std::string container;
};
// Splits name. NTE_BAD_KEYSET_PARAM for a reader or container name longer than
// the provider keeps (never cut) or an empty reader after the prefix.
DWORD ParseContainerName(const std::string& name, ContainerName& out);

// The names of the readers whose slot holds an open token, in the engine's order.
std::vector<std::string> TokenReaders(ProviderState& state);

// The first reader (of TokenReaders) whose card has a live private key
// labelled container (or labelled as container's text form stands for, see
// ResolveContainerLabel); nullopt when none has it.
std::optional<std::string> FindReaderOfContainer(ProviderState& state, const std::string& container);

// The container's key on op's (initialised) slot: 0 with keyBits (1024 on a
// directory version 1 card, else the key's modulus bits), or NTE_BAD_KEYSET.
DWORD CheckContainerExists(CardOp& op, const std::string& container, DWORD& keyBits);

// The container of the newest smart-card logon certificate of op's slot whose
// container has a live key: 0 with the name and the certificate's key bits, or
// NTE_NO_KEY.
DWORD LogonContainer(CardOp& op, std::string& container, DWORD& keyBits);

// The default container of op's slot: the logon container, else
// "DefaultContainer" when it has a key, else the first container enumeration
// gives (as its card label). NTE_BAD_KEYSET when there is none, NTE_FAIL when enumeration fails.
DWORD DefaultContainer(CardOp& op, std::string& container, DWORD& keyBits);

// The next container label of op's slot from *cursor (the engine's find index
// of the private keys): 0 with the label as text (printable labels as they are,
// others as uppercase hex digits), ERROR_NO_MORE_ITEMS at the end, NTE_FAIL.
DWORD NextContainer(CardOp& op, long* cursor, std::string& name);

// A label's text form for enumeration.
std::string ContainerText(const std::vector<BYTE>& label);

// The label whose text form is text when that form is the hex digits of a
// label that is not text (uppercase, as enumeration gives them); nullopt for
// any other text, which names its label as it stands.
std::optional<std::vector<BYTE>> LabelOfContainerText(const std::string& text);

// The card label a caller's container name stands for on op's slot: the name
// itself when a live key carries it, else the label whose text form it is when
// a live key carries that one (so every name enumeration gives opens its
// container). Any other name is left as it is.
void ResolveContainerLabel(CardOp& op, std::string& container);

// Deletes the container's key and certificate after verifying the PIN (ctx:
// the reader and silent flag of the deleting call). 0 also when the container
// has no key; else a PIN error or NTE_FAIL.
DWORD DeleteCardContainer(CardOp& op, ProviderContext& ctx, const std::string& container);

}  // namespace vexa::csp
