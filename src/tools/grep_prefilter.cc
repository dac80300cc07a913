#include "tools/grep_prefilter.h"

namespace mivo::tools {

namespace {

// Shortest literal worth scanning for; shorter ones count as present everywhere.
constexpr int kMinAtomLength = 3;

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

LiteralPrefilter::LiteralPrefilter(const std::string& pattern, const RE2::Options& options)
    : filter_(kMinAtomLength) {
  int id = 0;
  if (filter_.Add(pattern, options, &id) != RE2::NoError) return;
  std::vector<std::string> atoms;
  filter_.Compile(&atoms);
  bool may_fold = !options.case_sensitive() || pattern.find("(?") != std::string::npos;
  for (std::string& lower : atoms) {
    // Bytes that are not ASCII may differ between the text and its sanitized form.
    if (!IsAscii(lower)) return;
    if (may_fold && lower.find_first_of("ks") != std::string::npos) folds_beyond_ascii_ = true;
    atoms_.emplace_back(std::move(lower), true);
  }
  usable_ = true;
  // An atom is required when the expression cannot match with every other atom found.
  std::vector<int> others;
  std::vector<int> potential;
  for (size_t i = 0; i < atoms_.size() && required_ < 0; ++i) {
    others.clear();
    for (size_t j = 0; j < atoms_.size(); ++j) {
      if (j != i) others.push_back(static_cast<int>(j));
    }
    filter_.AllPotentials(others, &potential);
    if (potential.empty()) required_ = static_cast<int>(i);
  }
}

std::vector<std::string> LiteralPrefilter::OneOfNeeded() const {
  if (!usable_ || atoms_.empty()) return {};
  // A set of atoms is needed when the expression cannot match with every atom outside it found;
  // starting from all of them, each atom is left out where the rest still are needed.
  std::vector<bool> chosen(atoms_.size(), true);
  auto needed = [&] {
    std::vector<int> outside;
    for (size_t i = 0; i < atoms_.size(); ++i) {
      if (!chosen[i]) outside.push_back(static_cast<int>(i));
    }
    std::vector<int> potential;
    filter_.AllPotentials(outside, &potential);
    return potential.empty();
  };
  if (!needed()) return {};
  for (size_t i = 0; i < atoms_.size(); ++i) {
    chosen[i] = false;
    if (!needed()) chosen[i] = true;
  }
  std::vector<std::string> literals;
  for (size_t i = 0; i < atoms_.size(); ++i) {
    if (chosen[i]) literals.emplace_back(atoms_[i].literal());
  }
  if (folds_beyond_ascii_) {
    literals.emplace_back("\xE2\x84\xAA");  // KELVIN SIGN, folded to "k"
    literals.emplace_back("\xC5\xBF");      // LATIN SMALL LETTER LONG S, folded to "s"
  }
  return literals;
}

const LiteralFinder* LiteralPrefilter::RequiredIn(std::string_view text) const {
  if (required_ < 0 || (folds_beyond_ascii_ && MayFoldBeyondAscii(text))) return nullptr;
  return &atoms_[static_cast<size_t>(required_)];
}

bool MayFoldBeyondAscii(std::string_view text) {
  return text.find('\xE2') != std::string_view::npos || text.find('\xC5') != std::string_view::npos;
}

bool LiteralPrefilter::MayMatch(std::string_view text) const {
  if (!usable_ || atoms_.empty()) return true;
  std::vector<int> found;
  for (size_t i = 0; i < atoms_.size(); ++i) {
    if (atoms_[i].Find(text) != std::string_view::npos) found.push_back(static_cast<int>(i));
  }
  std::vector<int> potential;
  filter_.AllPotentials(found, &potential);
  if (!potential.empty()) return true;
  return folds_beyond_ascii_ && MayFoldBeyondAscii(text);
}

}  // namespace mivo::tools
