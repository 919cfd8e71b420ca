// Device and board serial numbers: model, batch and sequence, with one printed form and an optional
// ISO/IEC 7064 MOD 37-2 check character.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vela {

class SN {
 public:
  SN() = default;
  SN(std::string model, std::string batch, int seq);

  // Lenient parser for serials typed by people or sent by devices: blanks trimmed, case ignored.
  // Returns the error text, or nothing when the serial is good. The fields are filled as soon as the text
  // has the serial's shape, also when a later check rejects it.
  std::optional<std::string> Parse(std::string_view text);
  // Strict parser for the factory form, with an optional check character after a last "-".
  std::optional<std::string> ParseX(std::string_view text);

  // MODEL-BATCH-SEQUENCE in upper case, the sequence with at least five digits.
  std::string String() const;
  // The check character of the printed form.
  char mod372() const;

  const std::string& Model() const { return model_; }
  const std::string& Batch() const { return batch_; }
  int Sequence() const { return seq_; }

 private:
  std::optional<std::string> check() const;

  std::string model_;
  std::string batch_;
  int seq_ = 0;
};

// ISO/IEC 7064 MOD 37-2 check character over the digits and upper-case letters of text (anything else is
// skipped): '0'–'9', 'A'–'Z' or '*'.
char mod372(std::string_view text);

}  // namespace vela
