// item_load: asks the server for whole records from several keep-alive
// connections at once and prints one JSON line with the rate achieved.
//
// The item paths are made from the server's own list answer for one kind:
// the prefix of the item route and the listed fields joined by "/", as the
// client makes them. Each thread keeps one libcurl handle (so one connection,
// opened and handshaken before the clock starts) and walks the paths from its
// own offset. Every answer must be status 200 and a non-empty JSON object;
// any other counts as bad. Bounded by time and by a total request count.
//
// With --batch N and --batch-route PATH it posts batches instead: each
// request's body is N consecutive records of the list answer (as the list
// route wrote them, in list order, from each thread's own offset), and every
// answer must be status 200 and a JSON array of N non-empty objects. The rate
// printed is then records (items) per second; "requests" counts batches.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
  std::string base, cert, key, ca, list, item, fields;
  int threads = 1;
  double seconds = 5;
  long maxRequests = 1000000;
  size_t sample = 20000;
  size_t batch = 0;
  std::string batchRoute;
};

Options parse(int argc, char** argv) {
  std::map<std::string, std::string> given;
  for (int i = 1; i + 1 < argc; i += 2) given[argv[i]] = argv[i + 1];
  auto need = [&](const char* name) {
    auto found = given.find(name);
    if (found == given.end()) {
      std::cerr << "item_load: missing " << name << "\n";
      std::exit(2);
    }
    return found->second;
  };
  Options o;
  o.base = need("--base");
  o.cert = need("--cert");
  o.key = need("--key");
  o.ca = need("--ca");
  o.list = need("--list");
  o.item = need("--item");
  o.fields = need("--fields");
  if (given.count("--threads")) o.threads = std::stoi(given["--threads"]);
  if (given.count("--seconds")) o.seconds = std::stod(given["--seconds"]);
  if (given.count("--max-requests")) o.maxRequests = std::stol(given["--max-requests"]);
  if (given.count("--sample")) o.sample = std::stoul(given["--sample"]);
  if (given.count("--batch")) o.batch = std::stoul(given["--batch"]);
  if (o.batch) o.batchRoute = need("--batch-route");
  return o;
}

size_t collect(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One keep-alive connection's handle.
class Connection {
 public:
  explicit Connection(const Options& o) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_SSLCERT, o.cert.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSLKEY, o.key.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, o.ca.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Connection() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(headers_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The body of a 200 answer, or an empty text.
  const std::string& get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK ||
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
      body_.clear();
    return body_;
  }

  // The body of a 200 answer to a POST of `data` as JSON, or an empty text.
  const std::string& post(const std::string& url, const std::string& data) {
    body_.clear();
    if (!headers_) {
      headers_ = curl_slist_append(headers_, "Content-Type: application/json");
      headers_ = curl_slist_append(headers_, "Expect:");
    }
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, data.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK ||
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
      body_.clear();
    return body_;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

bool isNonEmptyObject(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  return !ec && v.is_object() && !v.as_object().empty();
}

bool isArrayOfObjects(const std::string& body, size_t n) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_array() || v.as_array().size() != n) return false;
  for (const boost::json::value& e : v.as_array())
    if (!e.is_object() || e.as_object().empty()) return false;
  return true;
}

// Batch bodies of o.batch consecutive list records each, in list order.
std::vector<std::string> batchBodies(const Options& o) {
  Connection connection(o);
  const std::string& body = connection.get(o.base + o.list);
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec);
  if (ec || !answer.is_array()) {
    std::cerr << "item_load: the list answer is not a JSON array\n";
    std::exit(1);
  }
  const boost::json::array& records = answer.as_array();
  std::vector<std::string> bodies;
  size_t limit = std::min(records.size(), o.sample);
  for (size_t from = 0; from + o.batch <= limit; from += o.batch) {
    std::string text = "[";
    for (size_t i = from; i < from + o.batch; ++i) {
      if (i > from) text += ',';
      text += boost::json::serialize(records[i]);
    }
    bodies.push_back(text + "]");
  }
  return bodies;
}

std::string fieldText(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  return boost::json::serialize(v);
}

std::vector<std::string> itemUrls(const Options& o) {
  Connection connection(o);
  const std::string& body = connection.get(o.base + o.list);
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body, ec);
  if (ec || !answer.is_array()) {
    std::cerr << "item_load: the list answer is not a JSON array\n";
    std::exit(1);
  }
  std::vector<std::string> fields;
  std::stringstream names(o.fields);
  for (std::string name; std::getline(names, name, ',');) fields.push_back(name);
  std::vector<std::string> urls;
  for (const boost::json::value& record : answer.as_array()) {
    std::string url = o.base + o.item;
    for (size_t i = 0; i < fields.size(); ++i) {
      const boost::json::value* field = record.as_object().if_contains(fields[i]);
      if (i) url += '/';
      if (field) url += fieldText(*field);
    }
    urls.push_back(std::move(url));
  }
  // A fixed shuffle, so that every run asks for the same records.
  std::mt19937 shuffle(42);
  std::shuffle(urls.begin(), urls.end(), shuffle);
  if (urls.size() > o.sample) urls.resize(o.sample);
  return urls;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> urls = o.batch ? batchBodies(o) : itemUrls(o);
  const std::string batchUrl = o.base + o.batchRoute;
  // One request: an item path, or a batch body.
  auto ask = [&](Connection& connection, const std::string& what) {
    return o.batch ? isArrayOfObjects(connection.post(batchUrl, what), o.batch)
                   : isNonEmptyObject(connection.get(what));
  };
  if (urls.empty()) {
    std::cerr << "item_load: the list is empty\n";
    return 1;
  }

  std::atomic<long> done{0}, bad{0};
  std::barrier ready(o.threads + 1);
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      Connection connection(o);
      size_t next = (urls.size() * t) / o.threads;
      // The connection is made before the clock starts.
      if (!ask(connection, urls[next])) ++bad;
      ready.arrive_and_wait();
      ready.arrive_and_wait();
      while (std::chrono::steady_clock::now() < deadline) {
        if (done.fetch_add(1) >= o.maxRequests) {
          --done;
          break;
        }
        next = (next + 1) % urls.size();
        if (!ask(connection, urls[next])) ++bad;
      }
    });
  }
  ready.arrive_and_wait();
  auto started = std::chrono::steady_clock::now();
  deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(o.seconds));
  ready.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

  double items = static_cast<double>(done.load()) * (o.batch ? o.batch : 1);
  boost::json::object line{{"threads", o.threads},
                           {"requests", done.load()},
                           {"batch", o.batch},
                           {"bad", bad.load()},
                           {"seconds", took.count()},
                           {"rate", items / took.count()}};
  std::cout << boost::json::serialize(line) << std::endl;
  return bad.load() == 0 ? 0 : 1;
}
