// List encoding speed, always as a ratio to a baseline measured in the same
// run: memcpy of the same bytes for walking and encoding, and the time per
// append of a small list for VARNList::add at scale. The ratios are printed
// after the benchmark table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/RunFigures.h"
#include "list/DBList.h"
#include "list/ListItem.h"
#include "list/ListWriter.h"
#include "list/VARNList.h"
#include "pantucore.h"

using namespace pantu;

namespace {

constexpr size_t kTargetBytes = 1 << 20;

// One value of a realistic row: small integers, doubles, 8-40 byte strings,
// decimals and nulls.
struct Value {
    enum Kind { Int, Double, Text, Decimal, Null } kind;
    long i;
    double d;
    std::string s;
};

// Rows of a fixed column layout, as a result set has them, with one value
// in ten null.
const std::vector<Value>& rowMix() {
    static const std::vector<Value> values = [] {
        const Value::Kind columns[] = {Value::Int,  Value::Text,   Value::Double, Value::Decimal,
                                       Value::Text, Value::Int,    Value::Double, Value::Text};
        std::mt19937_64 rng(42);
        std::vector<Value> out;
        size_t bytes = 0;
        while (bytes < kTargetBytes) {
            for (Value::Kind kind : columns) {
                Value v{rng() % 10 == 0 ? Value::Null : kind, 0, 0.0, {}};
                switch (v.kind) {
                    case Value::Int: v.i = static_cast<long>(rng() % 100000); bytes += 5; break;
                    case Value::Double: v.d = static_cast<double>(rng() % 1000000) / 7.0; bytes += 10; break;
                    case Value::Text: v.s.assign(8 + rng() % 33, static_cast<char>('a' + rng() % 26)); bytes += v.s.size() + 2; break;
                    case Value::Decimal: v.i = static_cast<long>(rng() % 10000000); bytes += 6; break;
                    case Value::Null: bytes += 2; break;
                }
                out.push_back(std::move(v));
            }
        }
        return out;
    }();
    return values;
}

void encode(ListWriter& w, const std::vector<Value>& values) {
    for (const Value& v : values) {
        switch (v.kind) {
            case Value::Int: w.set(v.i); break;
            case Value::Double: w.set(v.d); break;
            case Value::Text: w.set(v.s); break;
            case Value::Decimal: w.set(v.i, -2); break;
            case Value::Null: w.setNull(); break;
        }
    }
}

const std::vector<unsigned char>& encodedMix() {
    static const std::vector<unsigned char> bytes = [] {
        ListWriter w(Unicode, false);
        encode(w, rowMix());
        return std::vector<unsigned char>(w.getBuffer(), w.getBuffer() + w.getOffset());
    }();
    return bytes;
}

// The same values as an application holds a result row before sending it:
// one typed field a column, a null mask a row, text in one pool. Encoding
// from these reads every value but spends no time working out its kind.
struct Row {
    long i0;
    uint32_t text1, len1;
    double d2;
    long decimal3;
    uint32_t text4, len4;
    long i5;
    double d6;
    uint32_t text7, len7;
    uint8_t nulls;  // bit k: column k is null
};

struct Rows {
    std::vector<Row> rows;
    std::string pool;
};

const Rows& typedRows() {
    static const Rows typed = [] {
        Rows out;
        const auto& values = rowMix();
        for (size_t r = 0; r + 8 <= values.size(); r += 8) {
            Row row{};
            auto text = [&](const Value& v, uint32_t& at, uint32_t& len) {
                at = static_cast<uint32_t>(out.pool.size());
                len = static_cast<uint32_t>(v.s.size());
                out.pool += v.s;
            };
            for (int c = 0; c < 8; ++c) {
                if (values[r + c].kind == Value::Null) row.nulls |= static_cast<uint8_t>(1u << c);
            }
            row.i0 = values[r].i;
            text(values[r + 1], row.text1, row.len1);
            row.d2 = values[r + 2].d;
            row.decimal3 = values[r + 3].i;
            text(values[r + 4], row.text4, row.len4);
            row.i5 = values[r + 5].i;
            row.d6 = values[r + 6].d;
            text(values[r + 7], row.text7, row.len7);
            out.rows.push_back(row);
        }
        return out;
    }();
    return typed;
}

void encodeRows(ListWriter& w, const Rows& typed) {
    const char* pool = typed.pool.data();
    for (const Row& r : typed.rows) {
        const unsigned nulls = r.nulls;
        if (nulls & 1) w.setNull(); else w.set(r.i0);
        if (nulls & 2) w.setNull(); else w.set(pool + r.text1, r.len1);
        if (nulls & 4) w.setNull(); else w.set(r.d2);
        if (nulls & 8) w.setNull(); else w.set(r.decimal3, -2);
        if (nulls & 16) w.setNull(); else w.set(pool + r.text4, r.len4);
        if (nulls & 32) w.setNull(); else w.set(r.i5);
        if (nulls & 64) w.setNull(); else w.set(r.d6);
        if (nulls & 128) w.setNull(); else w.set(pool + r.text7, r.len7);
    }
}

void BM_MemcpyMix(benchmark::State& state) {
    const auto& src = encodedMix();
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyMix);

// Walking: one cursor step per element, every length checked.
void BM_WalkMix(benchmark::State& state) {
    auto src = encodedMix();
    for (auto _ : state) {
        ListItem item(src.data(), src.size());
        size_t elements = 0;
        while (item.hasNext()) {
            item.next();
            ++elements;
        }
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_WalkMix);

// Indexing: a VARNList over the bytes (copy plus one offset per element).
void BM_IndexMix(benchmark::State& state) {
    const auto& src = encodedMix();
    for (auto _ : state) {
        VARNList list(src.data(), src.size(), Unicode, false);
        benchmark::DoNotOptimize(list.count());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_IndexMix);

// The bare dependent walk over the same bytes (no bounds checks, nothing
// recorded): what any walk with one cursor can reach on this machine.
void BM_ChaseMix(benchmark::State& state) {
    const auto& src = encodedMix();
    for (auto _ : state) {
        const unsigned char* b = src.data();
        size_t o = 0, elements = 0;
        while (o < src.size()) {
            o += b[o];
            ++elements;
        }
        benchmark::DoNotOptimize(elements);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ChaseMix);

// Encoding typed rows, as an application sends them.
void BM_EncodeMix(benchmark::State& state) {
    const Rows& typed = typedRows();
    ListWriter w(Unicode, false);
    encodeRows(w, typed);
    // The benchmark is only worth anything if it writes the very same list.
    if (static_cast<size_t>(w.getOffset()) != encodedMix().size() ||
        std::memcmp(w.getBuffer(), encodedMix().data(), encodedMix().size()) != 0) {
        state.SkipWithError("typed rows do not encode to the row mix");
        return;
    }
    for (auto _ : state) {
        w.clear();
        encodeRows(w, typed);
        benchmark::DoNotOptimize(w.getBuffer());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encodedMix().size()));
}
BENCHMARK(BM_EncodeMix);

// The same encoding driven from a list of loosely typed values: the loop
// picks each value's kind as it goes, which is part of what is measured.
void BM_EncodeMixValues(benchmark::State& state) {
    const auto& values = rowMix();
    ListWriter w(Unicode, false);
    for (auto _ : state) {
        w.clear();
        encode(w, values);
        benchmark::DoNotOptimize(w.getBuffer());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encodedMix().size()));
}
BENCHMARK(BM_EncodeMixValues);

// Appends of small integers; the time per append at 10^4 and 10^6.
void BM_VarnListAdd(benchmark::State& state) {
    const long n = state.range(0);
    std::unique_ptr<Variable> value(Variable::new_integer(12345L));
    for (auto _ : state) {
        VARNList list(Unicode, false);
        for (long i = 0; i < n; ++i) list.add(value.get());
        benchmark::DoNotOptimize(list.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VarnListAdd)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Replacing and removing in the middle: cost follows the tail.
void BM_SetRemoveMiddle(benchmark::State& state) {
    const long n = state.range(0);
    std::unique_ptr<Variable> value(Variable::new_integer(1234567L));
    std::unique_ptr<Variable> small(Variable::new_integer(1L));
    VARNList list(Unicode, false);
    for (long i = 0; i < n; ++i) list.add(small.get());
    for (auto _ : state) {
        list.set(static_cast<int>(n / 2), value.get());
        list.set(static_cast<int>(n / 2), small.get());
        list.remove(static_cast<int>(n / 2));
        list.add(small.get());
    }
}
BENCHMARK(BM_SetRemoveMiddle)->Arg(10000)->Arg(100000)->Arg(1000000);

// The ratios to the baselines of the same run.
void printRatios(const pantu_bench::RunFigures& runs) {
    const auto bytesPerSecond = [&](const char* name) { return runs.counter(name, "bytes_per_second"); };
    const auto itemsPerSecond = [&](const char* name) { return runs.counter(name, "items_per_second"); };
    double copy = bytesPerSecond("BM_MemcpyMix");
    std::printf("\nencoded row mix: %zu bytes, %zu values\n", encodedMix().size(), rowMix().size());
    std::printf("walk   / memcpy throughput: %.3f (target >= 0.3)\n", bytesPerSecond("BM_WalkMix") / copy);
    std::printf("index  / memcpy throughput: %.3f (target >= 0.3)\n", bytesPerSecond("BM_IndexMix") / copy);
    std::printf("bare dependent walk / memcpy: %.3f (the most one cursor can do)\n",
                bytesPerSecond("BM_ChaseMix") / copy);
    std::printf("encode / memcpy throughput: %.3f (target >= 0.15)\n", bytesPerSecond("BM_EncodeMix") / copy);
    std::printf("encode from loosely typed values / memcpy: %.3f\n",
                bytesPerSecond("BM_EncodeMixValues") / copy);
    double small = itemsPerSecond("BM_VarnListAdd/10000");
    double large = itemsPerSecond("BM_VarnListAdd/1000000");
    std::printf("add: time per append at 10^6 / at 10^4: %.3f (target <= 2)\n", small / large);
    double base = runs.cpuTime("BM_SetRemoveMiddle/10000");
    std::printf("set+remove in the middle, time at 10^5 / at 10^4 elements: %.1f (tail 10x longer)\n",
                runs.cpuTime("BM_SetRemoveMiddle/100000") / base);
    std::printf("set+remove in the middle, time at 10^6 / at 10^4 elements: %.1f (tail 100x longer)\n",
                runs.cpuTime("BM_SetRemoveMiddle/1000000") / base);
}

}  // namespace

int main(int argc, char** argv) { return pantu_bench::runAndReport(argc, argv, printRatios); }
