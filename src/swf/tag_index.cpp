// TagList: a read list's entries over its movie's body, or the tags of a list built in code.

#include "swf/parse.h"
#include "swf/tag.h"

namespace kestrel::swf {

// Serves one interface from two stores, and index_ decides which: null means the tags in owned_,
// otherwise first_ and count_ mark a window into a shared index. Looking through the index parses
// on demand and stores nothing in the list. Only push_back turns a window into owned tags.
TagList::TagList(std::vector<Tag> tags) : owned_(std::move(tags)) {}

TagList::TagList(std::initializer_list<Tag> tags) : owned_(tags) {}

TagList::TagList(std::shared_ptr<const detail::TagIndex> index, std::uint32_t first, std::uint32_t count)
    : index_(std::move(index)), first_(first), count_(count) {}

std::size_t TagList::size() const { return index_ ? count_ : owned_.size(); }

TagList::const_iterator TagList::begin() const { return {this, 0}; }

TagList::const_iterator TagList::end() const { return {this, size()}; }

Tag TagList::operator[](std::size_t i) const {
  // Positions count from the list's own start: with first_ 5, i 2 reads entry 7.
  return index_ ? detail::parse_entry(index_, first_ + static_cast<std::uint32_t>(i)) : owned_[i];
}

Tag TagList::front() const { return (*this)[0]; }

Tag TagList::back() const { return (*this)[size() - 1]; }

std::uint16_t TagList::code_at(std::size_t i) const {
  return index_ ? index_->entries[first_ + i].code : owned_[i].code();
}

std::optional<ByteSpan> TagList::body_at(std::size_t i) const {
  if (!index_) return std::nullopt;
  return index_->body_of(index_->entries[first_ + i]);
}

std::vector<Tag>& TagList::built() {
  if (index_) {
    std::vector<Tag> tags;
    tags.reserve(count_);
    // Parsing goes through index_, so it is released only after this loop; that release may free
    // the body that spans from body_at point into.
    for (std::size_t i = 0; i < count_; ++i) tags.push_back((*this)[i]);
    owned_ = std::move(tags);
    index_.reset();
    first_ = count_ = 0;
  }
  return owned_;
}

void TagList::push_back(Tag tag) { built().push_back(std::move(tag)); }

bool TagList::operator==(const TagList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

const Tag& TagList::const_iterator::operator*() const {
  // The reference is to the stored tag itself, so a push_back may invalidate it.
  if (list_->index_ == nullptr) return list_->owned_[i_];
  if (!parsed_) parsed_.emplace(detail::parse_entry(list_->index_, list_->first_ + static_cast<std::uint32_t>(i_)));
  return *parsed_;
}

}  // namespace kestrel::swf
