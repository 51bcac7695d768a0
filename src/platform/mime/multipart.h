#pragma once
// A reader for MIME multipart bodies (multipart/form-data) held in memory, with the behaviour
// of Go's mime/multipart reader: the same part boundaries, the same tolerance of bare "\n" line
// ends, of a missing CRLF before an empty part and of a final boundary without CRLF, the same
// header rules (continuation lines, canonical names, at most 10000 header lines per part), the
// same 4096-byte line window, and quoted-printable content decoded transparently. A body read
// here therefore splits into exactly the parts a Go service behind this one sees.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::mime {

// Header fields of one part: canonical names ("Content-Type"), values in arrival order.
class PartHeader {
public:
    // First value of the field, empty when absent. name must be in canonical form.
    std::string_view Get(std::string_view name) const;
    bool Has(std::string_view name) const { return fields_.find(name) != fields_.end(); }
    void Add(std::string name, std::string value);
    void Del(std::string_view name);

private:
    std::map<std::string, std::vector<std::string>, std::less<>> fields_;
};

class MultipartReader;

class Part {
public:
    ~Part();
    const PartHeader& Header() const { return header_; }
    // The "name" parameter of a form-data Content-Disposition, else empty.
    std::string FormName() const;
    // The last path element of the "filename" parameter of the Content-Disposition, or empty.
    std::string FileName() const;
    // Appends at most max bytes of the content to out (quoted-printable already undone). False
    // when reading fails before max bytes or the end of the part (a part that never ends, a bad
    // quoted-printable sequence); what was read is still appended.
    bool ReadContent(std::size_t max, std::string& out);

private:
    friend class MultipartReader;
    struct Impl;
    Part(PartHeader header, std::unique_ptr<Impl> impl);
    void Discard();

    PartHeader header_;
    std::unique_ptr<Impl> impl_;
};

class MultipartReader {
public:
    // body must outlive the reader and its parts.
    MultipartReader(std::string_view body, std::string_view boundary);
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // The next part, after skipping what is left of the current one. Null at the end of the
    // parts or at the first error (error() then says which); every later call is null too.
    // The returned part stays valid until the next call.
    Part* NextPart();
    const std::string& error() const { return error_; }

    struct State;

private:
    std::unique_ptr<State> state_;
    std::unique_ptr<Part> current_;
    std::string error_;
    bool done_ = false;
};

}  // namespace platform::mime
