// The control parameters a SELECT answered, as the token reads an item of
// them (the application's file identifier and name): well-formed answers give
// the item's value, and answers that are cut short, too long for their
// template or of another form give nothing, never a read past the answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "token/token_internal.h"

namespace tk = vexa::kernel::token;
using Bytes = std::vector<BYTE>;

TEST(TokenControlParameters, ItemsAreFoundOnlyWithinTheirTemplate) {
  // 6F 0F | 81 02 00 40 | 82 01 38 | 83 02 50 00 | 84 02 A0 01: a folder's answer.
  const Bytes folder = {0x6F, 0x0F, 0x81, 0x02, 0x00, 0x40, 0x82, 0x01, 0x38,
                        0x83, 0x02, 0x50, 0x00, 0x84, 0x02, 0xA0, 0x01};
  Bytes longForm = folder;  // the same items with a length of the form 81 LL
  longForm.erase(longForm.begin(), longForm.begin() + 2);
  longForm.insert(longForm.begin(), {0x62, 0x81, 0x0F});
  Bytes padded = folder;  // bytes after the template are not read
  padded.insert(padded.end(), {0x86, 0x02, 0x11, 0x11});
  struct Case {
    const char* name;
    Bytes fcp;
    BYTE tag;
    Bytes want;
  };
  const Case cases[] = {
      {"the identifier", folder, 0x83, {0x50, 0x00}},
      {"the name", folder, 0x84, {0xA0, 0x01}},
      {"the first item", folder, 0x81, {0x00, 0x40}},
      {"an item that is not there", folder, 0x86, {}},
      {"the long length form", longForm, 0x84, {0xA0, 0x01}},
      {"an item before the template's end", padded, 0x83, {0x50, 0x00}},
      {"an item past the template's end", padded, 0x86, {}},
      {"no answer", {}, 0x83, {}},
      {"the tag alone", {0x6F}, 0x83, {}},
      {"another template", {0x70, 0x04, 0x83, 0x02, 0x50, 0x00}, 0x83, {}},
      {"a template longer than the answer", {0x6F, 0x06, 0x83, 0x02, 0x50, 0x00}, 0x83, {}},
      {"an item longer than its template", {0x6F, 0x04, 0x83, 0x03, 0x50, 0x00}, 0x83, {}},
      {"an item cut after its tag", {0x6F, 0x01, 0x83}, 0x83, {}},
      {"an item of a long length", {0x6F, 0x04, 0x83, 0x81, 0x01, 0x50}, 0x83, {}},
      {"a long template length without its byte", {0x6F, 0x81}, 0x83, {}},
      {"a length form the answers never take", {0x6F, 0x82, 0x00, 0x04, 0x83, 0x02, 0x50, 0x00}, 0x83, {}},
      {"an empty item", {0x6F, 0x02, 0x84, 0x00}, 0x84, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::span<const BYTE> v = tk::ControlParameter(c.fcp, c.tag);
    EXPECT_EQ(Bytes(v.begin(), v.end()), c.want);
    if (!v.empty()) {
      EXPECT_GE(v.data(), c.fcp.data());
      EXPECT_LE(v.data() + v.size(), c.fcp.data() + c.fcp.size());
    }
  }
  // A shortened answer gives nothing (its template claims more than it holds).
  for (std::size_t n = 0; n < folder.size(); ++n) {
    const Bytes cut(folder.begin(), folder.begin() + static_cast<std::ptrdiff_t>(n));
    for (BYTE tag : {0x81, 0x82, 0x83, 0x84}) {
      EXPECT_TRUE(tk::ControlParameter(cut, tag).empty()) << n << " bytes, tag " << int{tag};
    }
  }
}
