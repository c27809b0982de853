// A map kept as one sorted array. The settings maps are small and are read, written and
// copied whole far more often than changed; one block is cheaper to build, walk and free
// than a node per entry, and the order of iteration is the keys' order, as in std::map.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qtx_common {

// The std::map operations the product uses, with lookups by any type the comparison takes.
// A change of size invalidates iterators; an entry's key must not be changed through one.
template <class Key, class T, class Compare = std::less<>>
class FlatMap {
public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = std::pair<Key, T>;
    using size_type = std::size_t;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    FlatMap() = default;
    // As with std::map, the first of repeated keys holds.
    FlatMap(std::initializer_list<value_type> entries) {
        for (const auto& [key, value] : entries)
            try_emplace(key, value);
    }

    iterator begin() noexcept { return entries_.begin(); }
    iterator end() noexcept { return entries_.end(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    bool empty() const noexcept { return entries_.empty(); }
    size_type size() const noexcept { return entries_.size(); }
    void clear() noexcept { entries_.clear(); }
    void reserve(size_type n) { entries_.reserve(n); }

    template <class K>
    iterator lower_bound(const K& key) {
        return std::lower_bound(begin(), end(), key, KeyBelow{});
    }
    template <class K>
    const_iterator lower_bound(const K& key) const {
        return std::lower_bound(begin(), end(), key, KeyBelow{});
    }
    template <class K>
    iterator find(const K& key) {
        auto it = lower_bound(key);
        return it != end() && !Compare{}(key, it->first) ? it : end();
    }
    template <class K>
    const_iterator find(const K& key) const {
        auto it = lower_bound(key);
        return it != end() && !Compare{}(key, it->first) ? it : end();
    }
    template <class K>
    bool contains(const K& key) const {
        return find(key) != end();
    }
    template <class K>
    size_type count(const K& key) const {
        return contains(key) ? 1 : 0;
    }

    template <class K>
    const T& at(const K& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("FlatMap::at");
        return it->second;
    }
    template <class K>
    T& at(const K& key) {
        return const_cast<T&>(std::as_const(*this).at(key));
    }
    T& operator[](Key key) { return try_emplace(std::move(key)).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(Key key, Args&&... args) {
        auto it = lower_bound(key);
        if (it != end() && !Compare{}(key, it->first)) return {it, false};
        return {
            entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
    }
    // At the end hint, a key above the last is appended without a search: sorted input,
    // as every written map is, builds the map in one pass. The key may be of any type the
    // comparison takes; the stored key is made from it only when it goes in.
    template <class K, class... Args>
    iterator try_emplace(const_iterator hint, K&& key, Args&&... args) {
        if (hint == end() && (empty() || below(entries_.back().first, key))) {
            entries_.emplace_back(std::piecewise_construct,
                                  std::forward_as_tuple(std::forward<K>(key)),
                                  std::forward_as_tuple(std::forward<Args>(args)...));
            return std::prev(end());
        }
        return try_emplace(Key(std::forward<K>(key)), std::forward<Args>(args)...).first;
    }
    std::pair<iterator, bool> emplace(Key key, T value) {
        return try_emplace(std::move(key), std::move(value));
    }
    std::pair<iterator, bool> insert_or_assign(Key key, T value) {
        auto it = lower_bound(key);
        if (it != end() && !Compare{}(key, it->first)) {
            it->second = std::move(value);
            return {it, false};
        }
        return {entries_.emplace(it, std::move(key), std::move(value)), true};
    }

    template <class K>
    size_type erase(const K& key) {
        auto it = find(key);
        if (it == end()) return 0;
        entries_.erase(it);
        return 1;
    }
    iterator erase(const_iterator it) { return entries_.erase(it); }
    template <class Predicate>
    friend size_type erase_if(FlatMap& map, Predicate predicate) {
        return std::erase_if(map.entries_, predicate);
    }

    bool operator==(const FlatMap&) const = default;

private:
    // Text keys are ordered here byte by byte: neighbouring keys differ within a few bytes,
    // and a library compare of a key just written costs more than that walk.
    template <class K>
    static bool below(const Key& a, const K& b) {
        if constexpr (std::is_same_v<Compare, std::less<>> &&
                      std::is_convertible_v<const Key&, std::string_view> &&
                      std::is_convertible_v<const K&, std::string_view>) {
            const std::string_view x = a, y = b;
            const std::size_t n = std::min(x.size(), y.size());
            for (std::size_t i = 0; i < n; ++i)
                if (x[i] != y[i])
                    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
            return x.size() < y.size();
        } else {
            return Compare{}(a, b);
        }
    }

    struct KeyBelow {
        template <class K>
        bool operator()(const value_type& entry, const K& key) const {
            return Compare{}(entry.first, key);
        }
    };

    std::vector<value_type> entries_;
};

}  // namespace qtx_common
