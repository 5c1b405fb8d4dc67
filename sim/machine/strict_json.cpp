#include "sim/machine/strict_json.h"

#include <set>
#include <vector>

#include "sim/machine/machine_json.h"

namespace sim {

namespace {

using nlohmann::json;

// A member name as the messages of the machine reader write it: "a.b" for a
// name, "a[0x1a0]" for anything else (MSR and CMOS indexes, patch offsets).
std::string MemberPath(const std::string& parent, const std::string& key) {
  bool name = !key.empty() && !(key[0] >= '0' && key[0] <= '9');
  for (char c : key)
    name = name && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!name) return parent + "[" + key + "]";
  return parent.empty() ? key : parent + "." + key;
}

// Builds the document from the parser's events, keeping the path of the
// value being read.
class StrictReader : public nlohmann::json_sax<json> {
 public:
  json Take() { return std::move(root_); }

  bool null() override { return Put(json(nullptr)); }
  bool boolean(bool value) override { return Put(json(value)); }
  bool number_integer(number_integer_t value) override { return Put(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return Put(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return Put(json(value)); }
  bool string(string_t& value) override { return Put(json(std::move(value))); }
  bool binary(binary_t& value) override { return Put(json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return Open(json::object()); }
  bool start_array(std::size_t) override { return Open(json::array()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    if (!frame.keys.insert(name).second) throw MachineFormatError(Named(Path(false)) + ": \"" + name + "\" appears twice");
    frame.key = name;
    return true;
  }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& error) override {
    if (error.id == 406) {  // a number that overflows a double
      throw MachineFormatError(Named(Path(true)) + ": " + token + " is too large a number");
    }
    throw MachineFormatError(std::string("not valid JSON: ") + error.what());
  }

 private:
  struct Frame {
    json* value;  // the object or array being read
    std::set<std::string> keys;
    std::string key;  // the member being read
  };

  // The path of the innermost open object or array, or with `next` of the
  // value the parser reads next in it. Built only for a message: a path kept
  // per level would cost the square of the depth.
  std::string Path(bool next) const {
    std::string path;
    for (size_t i = 0; i < frames_.size(); ++i) {
      const bool holdsOpenChild = i + 1 < frames_.size();
      if (!holdsOpenChild && !next) break;
      const Frame& frame = frames_[i];
      if (frame.value->is_object()) {
        path = MemberPath(path, frame.key);
      } else {
        path += "[" + std::to_string(frame.value->size() - (holdsOpenChild ? 1 : 0)) + "]";
      }
    }
    return path;
  }

  static std::string Named(const std::string& path) { return path.empty() ? "machine" : path; }

  json* Insert(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *frames_.back().value;
    if (parent.is_object()) return &(parent[frames_.back().key] = std::move(value));
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool Put(json value) {
    Insert(std::move(value));
    return true;
  }

  bool Open(json container) {
    json* value = Insert(std::move(container));
    frames_.push_back(Frame{value, {}, {}});
    return true;
  }

  bool Close() {
    frames_.pop_back();
    return true;
  }

  json root_;
  std::vector<Frame> frames_;
};

}  // namespace

nlohmann::json ParseJsonStrictly(const std::string& text) {
  StrictReader reader;
  json::sax_parse(text, &reader);
  return reader.Take();
}

}  // namespace sim
