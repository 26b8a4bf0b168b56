// bundle_pack: turns the files of a folder into an embedded asset bundle (run by the build,
// see cmake/KavraBundle.cmake).
//
//   bundle_pack --root DIR --list FILES.txt --blob OUT.bin --source OUT.cpp
//               --symbol BLOB_SYMBOL --accessor ns::name [--quality 11] [--window 24]
//
// FILES.txt names one file under DIR per line. Each file is compressed into one Brotli stream;
// the streams go back to back into OUT.bin, which an assembly file embeds in read-only data
// under BLOB_SYMBOL. OUT.cpp holds the perfect-hash table over the keys ("/" + path relative
// to DIR) and the accessor
//   std::shared_ptr<const shell::AssetBundle> ns::name();
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "shell/asset_table.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path root, list, blob, source;
  std::string symbol, accessor;
  int quality = BROTLI_MAX_QUALITY;
  int window = 24;
};

struct Entry {
  std::string key;
  fs::path file;
  std::string packed;
  std::uint64_t unpacked_size = 0;
  std::uint64_t offset = 0;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "bundle_pack: " << message << "\n";
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) die("options come in pairs: --name value");
  auto take = [&](const char* name) {
    auto it = values.find(name);
    if (it == values.end()) die(std::string("missing ") + name);
    return it->second;
  };
  Options o;
  o.root = take("--root");
  o.list = take("--list");
  o.blob = take("--blob");
  o.source = take("--source");
  o.symbol = take("--symbol");
  o.accessor = take("--accessor");
  if (values.count("--quality")) o.quality = std::stoi(values["--quality"]);
  if (values.count("--window")) o.window = std::stoi(values["--window"]);
  return o;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  return std::move(content).str();
}

std::vector<Entry> list_entries(const Options& o) {
  std::ifstream list(o.list);
  if (!list) die("cannot read " + o.list.string());
  std::vector<Entry> entries;
  for (std::string line; std::getline(list, line);) {
    if (line.empty()) continue;
    fs::path file(line);
    fs::path relative = file.lexically_normal().lexically_relative(o.root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") die(line + " lies outside " + o.root.string());
    entries.push_back({"/" + relative.generic_string(), file});
  }
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.key < b.key; });
  auto same = std::adjacent_find(entries.begin(), entries.end(),
                                 [](auto& a, auto& b) { return a.key == b.key; });
  if (same != entries.end()) die("duplicate key " + same->key);
  return entries;
}

void compress(Entry& entry, const Options& o) {
  std::string input = read_file(entry.file);
  entry.unpacked_size = input.size();
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) die(entry.file.string() + " is too large");
  entry.packed.resize(size);
  if (!BrotliEncoderCompress(o.quality, o.window, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                             reinterpret_cast<std::uint8_t*>(entry.packed.data())))
    die("cannot compress " + entry.file.string());
  entry.packed.resize(size);
}

// Files are independent streams, so they are packed side by side.
void compress_all(std::vector<Entry>& entries, const Options& o) {
  std::atomic<std::size_t> next = 0;
  unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::jthread> threads;
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (std::size_t k; (k = next++) < entries.size();) compress(entries[k], o);
    });
  }
}

struct PerfectHash {
  std::vector<std::uint32_t> seeds;
  std::vector<std::optional<std::size_t>> slots;  // entry index per slot
};

// Places one bucket's keys with the first seed that sends them to distinct free slots.
bool place_bucket(const std::vector<std::size_t>& bucket, const std::vector<Entry>& entries,
                  PerfectHash& hash, std::uint32_t& seed_out) {
  for (std::uint32_t seed = 1; seed < (1u << 20); ++seed) {
    std::vector<std::size_t> chosen;
    for (std::size_t k : bucket) {
      std::size_t slot = shell::asset_key_hash(entries[k].key, seed) % hash.slots.size();
      if (hash.slots[slot] || std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) break;
      chosen.push_back(slot);
    }
    if (chosen.size() != bucket.size()) continue;
    for (std::size_t i = 0; i < bucket.size(); ++i) hash.slots[chosen[i]] = bucket[i];
    seed_out = seed;
    return true;
  }
  return false;
}

std::optional<PerfectHash> try_build(const std::vector<Entry>& entries, std::size_t slot_count) {
  PerfectHash hash;
  hash.seeds.assign(std::max<std::size_t>(1, (entries.size() + 3) / 4), 0);
  hash.slots.assign(slot_count, std::nullopt);
  std::vector<std::vector<std::size_t>> buckets(hash.seeds.size());
  for (std::size_t k = 0; k < entries.size(); ++k)
    buckets[shell::asset_key_hash(entries[k].key, 0) % buckets.size()].push_back(k);
  std::vector<std::size_t> order(buckets.size());
  for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
  // The fullest buckets go first, while there is still room to choose.
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });
  for (std::size_t b : order) {
    if (!buckets[b].empty() && !place_bucket(buckets[b], entries, hash, hash.seeds[b]))
      return std::nullopt;
    if (buckets[b].empty()) hash.seeds[b] = 1;
  }
  return hash;
}

PerfectHash build_hash(const std::vector<Entry>& entries) {
  for (std::size_t slots = std::max<std::size_t>(1, entries.size());; slots += slots / 4 + 1) {
    if (auto hash = try_build(entries, slots)) return std::move(*hash);
  }
}

// A C++ string literal that holds exactly these bytes.
std::string literal(const std::string& bytes) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\", " + std::to_string(bytes.size()) + ")";
}

void write_source(const Options& o, const std::vector<Entry>& entries, const PerfectHash& hash,
                  std::uint64_t blob_size) {
  auto split = o.accessor.rfind("::");
  std::string ns = split == std::string::npos ? "" : o.accessor.substr(0, split);
  std::string name = split == std::string::npos ? o.accessor : o.accessor.substr(split + 2);
  std::ostringstream s;
  s << "// Generated by bundle_pack from the files of " << o.root.filename().string()
    << "/. Do not edit.\n"
    << "#include <memory>\n\n#include \"shell/assets.h\"\n\n"
    << "extern \"C\" const std::uint8_t " << o.symbol << "[];\n\n"
    << "namespace {\n\nconstexpr shell::AssetSlot kSlots[] = {\n";
  for (const auto& slot : hash.slots) {
    if (!slot) {
      s << "    {},\n";
      continue;
    }
    const Entry& e = entries[*slot];
    s << "    {" << literal(e.key) << ", " << e.offset << "u, " << e.packed.size() << "u, "
      << e.unpacked_size << "u},\n";
  }
  s << "};\n\nconstexpr std::uint32_t kSeeds[] = {";
  for (std::size_t i = 0; i < hash.seeds.size(); ++i) s << (i ? ", " : "") << hash.seeds[i] << "u";
  s << "};\n\nconstinit const shell::AssetBundle kBundle{shell::AssetTable{kSlots, kSeeds, "
    << o.symbol << ", " << blob_size << "u}};\n\n}  // namespace\n\n";
  if (!ns.empty()) s << "namespace " << ns << " {\n\n";
  s << "// The bundle lives in read-only data for the whole run; the pointer owns nothing.\n"
    << "std::shared_ptr<const shell::AssetBundle> " << name << "() {\n"
    << "  return std::shared_ptr<const shell::AssetBundle>(std::shared_ptr<const void>(), "
       "&kBundle);\n}\n";
  if (!ns.empty()) s << "\n}  // namespace " << ns << "\n";
  std::ofstream out(o.source, std::ios::binary | std::ios::trunc);
  out << s.str();
  if (!out.flush()) die("cannot write " + o.source.string());
}

std::uint64_t write_blob(const Options& o, std::vector<Entry>& entries) {
  std::ofstream out(o.blob, std::ios::binary | std::ios::trunc);
  std::uint64_t offset = 0;
  for (Entry& e : entries) {
    e.offset = offset;
    out.write(e.packed.data(), static_cast<std::streamsize>(e.packed.size()));
    offset += e.packed.size();
  }
  if (!out.flush()) die("cannot write " + o.blob.string());
  return offset;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  std::vector<Entry> entries = list_entries(o);
  compress_all(entries, o);
  std::uint64_t blob_size = write_blob(o, entries);
  write_source(o, entries, build_hash(entries), blob_size);
  return 0;
}
