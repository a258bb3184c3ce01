#pragma once
// Made-up words with a Zipf-like frequency, as in real text: a few words are very common and
// most are rare. The benchmark database's messages and the search benchmark's queries both
// come from here, so queries hit the index the way users' queries would.

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvo::bench {

// A word outside the vocabulary that the generator puts into one message in kRareEvery (message
// ids that are a multiple of it, a prime, so that they fall in every channel), for searches
// whose matches are few.
inline constexpr const char* kRareWord = "quixwort";
inline constexpr std::int64_t kRareEvery = 9973;

class Vocabulary {
 public:
  static constexpr std::size_t kWords = 2000;

  Vocabulary() {
    constexpr std::array<const char*, 20> kSyllables{"ka",  "lo", "mi",  "ren", "su", "ta", "vo",
                                                     "zel", "an", "bri", "co",  "du", "ex", "fa",
                                                     "gi",  "ho", "ju",  "ne",  "pa", "tor"};
    double total = 0;
    for (std::size_t rank = 0; rank < kWords; ++rank) {
      std::string word;
      for (std::size_t n = rank + 20; n > 0; n /= kSyllables.size())
        word += kSyllables[n % kSyllables.size()];
      words_.push_back(word);
      total += 1.0 / static_cast<double>(rank + 1);
      cumulative_.push_back(total);
    }
  }

  const std::string& word(std::size_t rank) const { return words_[rank]; }

  // One word drawn by frequency.
  const std::string& common_word(std::mt19937_64& random) const {
    const double x = std::uniform_real_distribution<double>(0, cumulative_.back())(random);
    const auto at =
        std::lower_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin();
    return words_[static_cast<std::size_t>(std::min<std::ptrdiff_t>(at, kWords - 1))];
  }

  // Six to sixteen words.
  std::string sentence(std::mt19937_64& random) const {
    const int count = 6 + static_cast<int>(random() % 11);
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      text += common_word(random);
    }
    return text;
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

}  // namespace orvo::bench
