/*
 * Ties each libcurl handle or string list to one object, which frees it on destruction.
 */
#include "Core.Curl.h"

#include <new>
#include <stdexcept>

TCurlEasy::TCurlEasy() : Handle(curl_easy_init()) {
  if (!Handle)
    throw std::runtime_error("Cannot create a libcurl handle");
}

TCurlEasy::~TCurlEasy() {
  curl_easy_cleanup(Handle);
}

TCurlList::~TCurlList() {
  curl_slist_free_all(List);
}

void TCurlList::Append(const std::string &Text) {
  // A failed append leaves the old list intact, so List changes only after the check.
  curl_slist *Next = curl_slist_append(List, Text.c_str());
  if (!Next)
    throw std::bad_alloc();
  List = Next;
}

TCurlMulti::TCurlMulti() : Handle(curl_multi_init()) {
  if (!Handle)
    throw std::runtime_error("Cannot create a libcurl multi handle");
}

TCurlMulti::~TCurlMulti() {
  curl_multi_cleanup(Handle);
}
