// Costs of the conversions on their hot paths, each beside the baseline it is
// judged against in the same run:
//   toString(mantissa, exponent)  vs std::to_chars of the same 64-bit integer
//                                 (and vs to_chars into a new array, its floor)
//   parseDecimal of 1-19 digits   vs std::from_chars of the same digits
//   wide string from 7-bit bytes  vs the same length of high-bit bytes
// The program prints those ratios after the runs.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/RunFigures.h"
#include "convert/TypeConversions.h"

using pantu::TypeConversions;

namespace {

struct Decimal {
    long mantissa;
    int exponent;
};

// Typical server numbers: counts, prices, measurements; 1 to 12 digits,
// exponents from -4 to 2.
const std::vector<Decimal>& typicalDecimals() {
    static const std::vector<Decimal> values = [] {
        std::mt19937_64 rng(7);
        std::vector<Decimal> out;
        for (int i = 0; i < 1024; ++i) {
            const int digits = 1 + static_cast<int>(rng() % 12);
            long bound = 1;
            for (int d = 0; d < digits; ++d) bound *= 10;
            long mantissa = static_cast<long>(rng() % static_cast<uint64_t>(bound));
            if (rng() % 4 == 0) mantissa = -mantissa;
            out.push_back({mantissa, static_cast<int>(rng() % 7) - 4});
        }
        return out;
    }();
    return values;
}

// Digit texts of 1 to 19 digits, a third of them with a decimal point.
const std::vector<std::string>& digitTexts() {
    static const std::vector<std::string> texts = [] {
        std::mt19937_64 rng(11);
        std::vector<std::string> out;
        for (int i = 0; i < 1024; ++i) {
            const int digits = 1 + static_cast<int>(rng() % 19);
            std::string text;
            text.push_back(static_cast<char>('1' + rng() % 9));
            for (int d = 1; d < digits; ++d) text.push_back(static_cast<char>('0' + rng() % 10));
            out.push_back(text);
        }
        return out;
    }();
    return texts;
}

void BM_ToChars(benchmark::State& state) {
    const auto& values = typicalDecimals();
    char buffer[32];
    size_t i = 0;
    for (auto _ : state) {
        const Decimal& d = values[i++ & 1023];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, d.mantissa);
        benchmark::DoNotOptimize(result.ptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ToChars);

// The floor of any routine that hands its text out as a new array: to_chars
// plus one new[] / delete[] pair.
void BM_ToCharsIntoNewArray(benchmark::State& state) {
    const auto& values = typicalDecimals();
    size_t i = 0;
    for (auto _ : state) {
        const Decimal& d = values[i++ & 1023];
        char* out = new char[25];
        *std::to_chars(out, out + 24, d.mantissa).ptr = '\0';
        benchmark::DoNotOptimize(out);
        delete[] out;
    }
}
BENCHMARK(BM_ToCharsIntoNewArray);

void BM_DecimalToString(benchmark::State& state) {
    const auto& values = typicalDecimals();
    size_t i = 0;
    for (auto _ : state) {
        const Decimal& d = values[i++ & 1023];
        const char* out = nullptr;
        benchmark::DoNotOptimize(TypeConversions::toString(d.mantissa, d.exponent, &out));
        delete[] out;
    }
}
BENCHMARK(BM_DecimalToString);

// The same text into the caller's buffer: the formatting alone, which is what
// list writers and display code use on their hot paths.
void BM_DecimalToChars(benchmark::State& state) {
    const auto& values = typicalDecimals();
    size_t i = 0;
    char text[64];
    for (auto _ : state) {
        const Decimal& d = values[i++ & 1023];
        benchmark::DoNotOptimize(TypeConversions::toChars(d.mantissa, d.exponent, text, sizeof text));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_DecimalToChars);

void BM_FromChars(benchmark::State& state) {
    const auto& texts = digitTexts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ & 1023];
        long value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_FromChars);

void BM_ParseDecimal(benchmark::State& state) {
    const auto& texts = digitTexts();
    size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ & 1023];
        int exp = 0;
        std::string notFinite;
        benchmark::DoNotOptimize(TypeConversions::parseDecimal(exp, notFinite, text.data(), text.size()));
        benchmark::DoNotOptimize(exp);
    }
}
BENCHMARK(BM_ParseDecimal);

void wideFromBytes(benchmark::State& state, unsigned char base) {
    std::string bytes(64, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(base + i % 26);
    for (auto _ : state) {
        const wchar_t* out = nullptr;
        benchmark::DoNotOptimize(TypeConversions::toString(bytes.data(), bytes.size(), pantu::Latin1, &out));
        delete[] out;
    }
}

void BM_WideFrom7BitBytes(benchmark::State& state) { wideFromBytes(state, 'a'); }
BENCHMARK(BM_WideFrom7BitBytes);

void BM_WideFromHighBitBytes(benchmark::State& state) { wideFromBytes(state, 0xC0); }
BENCHMARK(BM_WideFromHighBitBytes);

}  // namespace

namespace {

void printRatios(const pantu_bench::RunFigures& runs) {
    const auto ratio = [&](const char* name, const char* baseline) {
        const double base = runs.cpuTime(baseline);
        return base > 0 ? runs.cpuTime(name) / base : 0.0;
    };
    std::printf("\n%-48s %8.2f  (target <= 2)\n", "toString(mantissa, exponent) / std::to_chars",
                ratio("BM_DecimalToString", "BM_ToChars"));
    std::printf("%-48s %8.2f  (target <= 2)\n", "toChars(mantissa, exponent) / std::to_chars",
                ratio("BM_DecimalToChars", "BM_ToChars"));
    std::printf("%-48s %8.2f  (floor)\n", "toString(mantissa, exponent) / to_chars + new[]",
                ratio("BM_DecimalToString", "BM_ToCharsIntoNewArray"));
    std::printf("%-48s %8.2f  (target <= 3)\n", "parseDecimal / std::from_chars", ratio("BM_ParseDecimal", "BM_FromChars"));
    std::printf("%-48s %8.2f  (target >= 10)\n", "high-bit bytes / 7-bit bytes to wide",
                ratio("BM_WideFromHighBitBytes", "BM_WideFrom7BitBytes"));
}

}  // namespace

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printRatios); }
