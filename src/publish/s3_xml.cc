#include "publish/s3_xml.h"

#include <charconv>
#include <memory>
#include <optional>

namespace {

struct Element {
  std::string name;
  std::string text;
  std::vector<std::unique_ptr<Element>> children;

  const Element* child(std::string_view wanted) const {
    for (const auto& element : children) {
      if (element->name == wanted) return element.get();
    }
    return nullptr;
  }
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::unique_ptr<Element>> document() {
    skipBlanks();
    if (text_.substr(at_).starts_with("<?xml")) {
      const size_t end = text_.find("?>", at_);
      if (end == std::string_view::npos) return refuse("an XML declaration without its end");
      at_ = end + 2;
    }
    skipBlanks();
    auto root = element(0);
    if (!root) return root;
    skipBlanks();
    if (at_ != text_.size()) return refuse("text after the document's element");
    return root;
  }

 private:
  static constexpr size_t kMostElements = 100000;
  size_t elements_ = 0;
  std::unexpected<Error> refuse(const std::string& what) const { return fail(what); }

  void skipBlanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string name() {
    const size_t start = at_;
    while (at_ < text_.size() && isNameChar(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  Result<std::string> characters(char end) {
    std::string out;
    while (at_ < text_.size() && text_[at_] != end) {
      const char c = text_[at_];
      if (c == '<') return refuse("a '<' inside a value");
      if (c != '&') {
        out += c;
        ++at_;
        continue;
      }
      const size_t semicolon = text_.find(';', at_);
      if (semicolon == std::string_view::npos || semicolon - at_ > 10) return refuse("an entity without its end");
      const std::string_view entity = text_.substr(at_ + 1, semicolon - at_ - 1);
      at_ = semicolon + 1;
      if (entity == "amp") {
        out += '&';
      } else if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity == "apos") {
        out += '\'';
      } else if (entity.starts_with('#')) {
        const bool hexadecimal = entity.size() > 1 && entity[1] == 'x';
        const std::string_view digits = entity.substr(hexadecimal ? 2 : 1);
        uint32_t code = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hexadecimal ? 16 : 10);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || code == 0 ||
            code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
          return refuse("a character reference that names no character");
        }
        appendUtf8(out, code);
      } else {
        return refuse("an unknown entity");
      }
    }
    return out;
  }

  Result<std::unique_ptr<Element>> element(int depth) {
    if (depth > 16) return refuse("elements nested too deep");
    // A page of 1000 keys holds about 10,000: a reply of millions of empty
    // elements would cost far more memory than its bytes.
    if (++elements_ > kMostElements) return refuse("more than " + std::to_string(kMostElements) + " elements");
    if (at_ >= text_.size() || text_[at_] != '<') return refuse("no element where one was expected");
    ++at_;
    auto made = std::make_unique<Element>();
    made->name = name();
    if (made->name.empty()) return refuse("a construct other than an element (a comment, CDATA or a DOCTYPE)");
    // Attributes (the namespace) are read past, values and all.
    for (;;) {
      skipBlanks();
      if (at_ >= text_.size()) return refuse("an element cut short");
      if (text_[at_] == '>' || text_[at_] == '/') break;
      if (name().empty()) return refuse("an attribute without a name");
      if (at_ + 1 >= text_.size() || text_[at_] != '=' || (text_[at_ + 1] != '"' && text_[at_ + 1] != '\'')) {
        return refuse("an attribute without a quoted value");
      }
      const char quote = text_[at_ + 1];
      at_ += 2;
      auto value = characters(quote);
      if (!value) return std::unexpected(value.error());
      if (at_ >= text_.size()) return refuse("an attribute value without its end");
      ++at_;
    }
    if (text_[at_] == '/') {
      if (at_ + 1 >= text_.size() || text_[at_ + 1] != '>') return refuse("a '/' inside an element's tag");
      at_ += 2;
      return made;
    }
    ++at_;
    for (;;) {
      auto text = characters('<');
      if (!text) return std::unexpected(text.error());
      made->text += *text;
      if (at_ + 1 >= text_.size()) return refuse("element " + made->name + " without its end");
      if (text_[at_ + 1] == '/') {
        at_ += 2;
        if (name() != made->name || at_ >= text_.size() || text_[at_] != '>') {
          return refuse("element " + made->name + " closed by another");
        }
        ++at_;
        return made;
      }
      auto child = element(depth + 1);
      if (!child) return child;
      made->children.push_back(std::move(*child));
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

Result<BucketListing> parseBucketListing(std::string_view xml) {
  const std::string refused = "the bucket listing is not as expected: ";
  auto root = Parser(xml).document();
  if (!root) return fail(refused + root.error().message);
  if ((*root)->name != "ListBucketResult") return fail(refused + "its element is " + (*root)->name);
  BucketListing listing;
  for (const auto& child : (*root)->children) {
    if (child->name == "IsTruncated") {
      if (child->text != "true" && child->text != "false") return fail(refused + "IsTruncated is neither true nor false");
      listing.truncated = child->text == "true";
    } else if (child->name == "NextContinuationToken") {
      listing.nextToken = child->text;
    } else if (child->name == "Contents") {
      const Element* key = child->child("Key");
      const Element* size = child->child("Size");
      const Element* etag = child->child("ETag");
      if (key == nullptr || size == nullptr || key->text.empty()) return fail(refused + "an object without Key or Size");
      ListedObject object{key->text, 0, etag == nullptr ? "" : etag->text};
      const std::string& digits = size->text;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), object.size);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || object.size < 0) {
        return fail(refused + "the Size of an object is not a number");
      }
      if (object.etag.size() >= 2 && object.etag.front() == '"' && object.etag.back() == '"') {
        object.etag = object.etag.substr(1, object.etag.size() - 2);
      }
      listing.objects.push_back(std::move(object));
    }
  }
  if (listing.truncated && listing.nextToken.empty()) return fail(refused + "a truncated listing without a token");
  return listing;
}

ServerError parseServerError(std::string_view xml) {
  auto root = Parser(xml).document();
  if (!root || (*root)->name != "Error") return {};
  const Element* code = (*root)->child("Code");
  const Element* message = (*root)->child("Message");
  return {code == nullptr ? "" : code->text, message == nullptr ? "" : message->text};
}

Result<std::string> parseReplyField(std::string_view xml, std::string_view rootName, std::string_view field) {
  const std::string refused = "the reply is not as expected: ";
  auto root = Parser(xml).document();
  if (!root) return fail(refused + root.error().message);
  if ((*root)->name != rootName) return fail(refused + "its element is " + (*root)->name);
  const Element* value = (*root)->child(field);
  if (value == nullptr) return fail(refused + "it has no " + std::string(field));
  return value->text;
}
