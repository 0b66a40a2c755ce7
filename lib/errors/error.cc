/*
 * Builds immutable error values whose identity is the address of a shared Rep. Copies share that
 * Rep and so stay the same error, while New and Wrap each allocate another.
 */
#include "errors/error.h"
#include "errors/message_line.h"

namespace kovra {

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, const Error& inner) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  // Copying the inner error shares its Rep, which lets Is() recognise a sentinel beneath the
  // wrapping.
  rep->inner = std::make_unique<Error>(inner);
  return Error(std::move(rep));
}

std::string Error::Message() const {
  if (!rep_->inner) return rep_->text;
  // Recurses down the chain, outermost text first.
  return rep_->text + ": " + rep_->inner->Message();
}

std::string MessageLine(const Error& err) {
  std::string message = err.Message();
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

const std::string& Error::Text() const { return rep_->text; }

const Error* Error::Inner() const { return rep_->inner.get(); }

bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Inner()) {
    if (e->rep_ == sentinel.rep_) return true;
  }
  return false;
}

}  // namespace kovra
