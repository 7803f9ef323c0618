#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace halvo {

// Unsubscribes when it goes out of scope.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

// Observable state of a long-lived component. Views subscribe and are told of every assignment,
// on the loop that made it; a subscriber may unsubscribe itself or others while being told.
template <class T>
class Published {
 public:
  using Observer = std::function<void(const T&)>;

  Published() : observers_(std::make_shared<Observers>()) {}
  explicit Published(T initial) : value_(std::move(initial)), observers_(std::make_shared<Observers>()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    auto observers = observers_;
    std::vector<std::uint64_t> ids;
    for (auto& [id, observer] : observers->byId) ids.push_back(id);
    for (auto id : ids) {
      auto found = observers->byId.find(id);
      if (found == observers->byId.end()) continue;
      auto observer = found->second;
      observer(value_);
    }
  }

  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  [[nodiscard]] Subscription subscribe(Observer observer) {
    auto id = observers_->nextId++;
    observers_->byId.emplace(id, std::move(observer));
    std::weak_ptr<Observers> weak = observers_;
    return Subscription([weak, id]() {
      if (auto observers = weak.lock()) observers->byId.erase(id);
    });
  }

 private:
  struct Observers {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, Observer> byId;
  };

  T value_{};
  std::shared_ptr<Observers> observers_;
};

}  // namespace halvo
