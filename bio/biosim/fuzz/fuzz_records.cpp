// Fuzz target: the simulated sensor's control file parser, its record and
// frame readers and the matching rule, over any bytes. None may crash or read
// past its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control.h"
#include "format.h"
#include "vexa/biosim/match_rule.h"

using namespace vexa::biosim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0] % 4;
  ++data;
  --size;
  // Copies, so that a read past the input is a read past a heap block.
  const std::vector<unsigned char> in(data, data + size);
  switch (choice) {
    case 0: {
      Control c = ParseControl(std::string(in.begin(), in.end()));
      FrameInfo frame;
      c.Frame(frame);
      Bytes out;
      MakeFrame(frame, out);
      (void)c.Failure("pb_open");
      break;
    }
    case 1: {
      const std::size_t cut = in.empty() ? 0 : in[0] * 4 % (in.size() + 1);
      long score = 0;
      int passes = 0;
      std::vector<unsigned char> a(in.begin(), in.begin() + cut), b(in.begin() + cut, in.end());
      vexa_biosim_score(a.data(), a.size(), b.data(), b.size(), &score);
      vexa_biosim_judge(a.data(), a.size(), b.data(), b.size(), &score, &passes);
      vexa_biosim_passes(a.data(), a.size(), score, &passes);
      break;
    }
    case 2: {
      Binding binding{};
      Features f;
      FrameInfo frame;
      long quality = 0;
      ReadReference(in.data(), in.size(), binding, f);
      ReadReferenceBody(in.data(), in.size(), binding, f);
      ReadProprietary(in.data(), in.size(), binding);
      ReadRecord(in.data(), in.size(), binding, quality, f);
      ReadCapture(in.data(), in.size(), quality, f);
      ReadHostTemplate(in.data(), in.size(), quality, f);
      ReadFrame(in.data(), in.size(), frame);
      break;
    }
    default: {
      // Well-formed records of fingers made from the input: the score of any
      // pair stays within 0..255 and a finger matches itself.
      if (in.size() < 2 * kFeatureSize + 1) break;
      FrameInfo enrolled, captured;
      std::memcpy(enrolled.features.data(), in.data(), kFeatureSize);
      std::memcpy(captured.features.data(), in.data() + kFeatureSize, kFeatureSize);
      captured.present = true;
      captured.quality = in[2 * kFeatureSize] % 128;
      Bytes ref, prop, rec;
      MakeReference(enrolled.features, 0xBE, ref);
      MakeProprietary(enrolled.features, prop);
      MakeRecord(BindingOf(enrolled.features), captured, rec);
      long score = -1;
      if (vexa_biosim_score(ref.data() + 6, ref.size() - 6, rec.data(), rec.size(), &score) != VEXA_BIOSIM_OK ||
          score < 0 || score > 255)
        __builtin_trap();
      const bool same = std::memcmp(enrolled.features.data(), captured.features.data(), kFeatureSize) == 0;
      if (same != (score >= 128)) __builtin_trap();
      break;
    }
  }
  return 0;
}
