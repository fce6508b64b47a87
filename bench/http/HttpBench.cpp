// Requests per second of our parser (and parser plus writer) over a corpus of
// realistic requests, next to Boost.Beast's request parser on the same bytes.
#include <benchmark/benchmark.h>

#include <boost/beast/http.hpp>
#include <iostream>
#include <istream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "common/authentication/AuthInfo.h"
#include "common/http/HttpGenerator.h"
#include "common/http/HttpParser.h"
#include "common/http/HttpRequest.h"
#include "common/http/HttpResponse.h"

namespace {

namespace beast = boost::beast;
using quorvel::http::HttpGenerator;
using quorvel::http::HttpParser;
using quorvel::http::HttpRequest;
using quorvel::http::HttpResponse;
using quorvel::http::StatusCode;

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> requests = {
      // curl asking for the version
      "GET /status HTTP/1.1\r\n"
      "Host: nimbrel.local:1444\r\n"
      "User-Agent: curl/7.88.1\r\n"
      "Accept: */*\r\n"
      "\r\n",
      // Wake-on-LAN, address only and with a SecureOn password
      "GET /v1/sendWOL/QUE6QkI6Q0M6REQ6RUU6RkY HTTP/1.1\r\n"
      "Host: nimbrel.local:1444\r\n"
      "User-Agent: curl/7.88.1\r\n"
      "Accept: */*\r\n"
      "\r\n",
      "GET /v1/sendWOL/QUE6QkI6Q0M6REQ6RUU6RkY/MDE6MjM6NDU6Njc6ODk6QUI HTTP/1.1\r\n"
      "Host: 192.168.1.20:1444\r\n"
      "User-Agent: HomeAssistant/2024.5 aiohttp/3.9.5 Python/3.12\r\n"
      "Accept: */*\r\n"
      "Accept-Encoding: gzip, deflate\r\n"
      "Connection: keep-alive\r\n"
      "\r\n",
      // A browser with cookies and client hints
      "GET /v1/sendWOL/QUE6QkI6Q0M6REQ6RUU6RkY?source=bookmark&ts=1718000000 HTTP/1.1\r\n"
      "Host: wake.example.net:1444\r\n"
      "Connection: keep-alive\r\n"
      "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
      "sec-ch-ua-mobile: ?0\r\n"
      "sec-ch-ua-platform: \"Linux\"\r\n"
      "Upgrade-Insecure-Requests: 1\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/124.0.0.0 Safari/537.36\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
      "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
      "Sec-Fetch-Site: none\r\n"
      "Sec-Fetch-Mode: navigate\r\n"
      "Sec-Fetch-User: ?1\r\n"
      "Sec-Fetch-Dest: document\r\n"
      "Accept-Encoding: gzip, deflate, br, zstd\r\n"
      "Accept-Language: de-CH,de;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
      "Cookie: _ga=GA1.1.1234567890.1717000000; session=eyJhbGciOiJIUzI1NiJ9.eyJ1IjoiYWRtaW4ifQ.c2ln; "
      "theme=dark; lang=de\r\n"
      "If-None-Match: \"5f2b-18e0\"\r\n"
      "\r\n",
      // CORS preflight from a dashboard
      "OPTIONS /v1/sendWOL/QUE6QkI6Q0M6REQ6RUU6RkY HTTP/1.1\r\n"
      "Host: wake.example.net:1444\r\n"
      "Origin: https://dashboard.example.net\r\n"
      "Access-Control-Request-Method: GET\r\n"
      "Access-Control-Request-Headers: authorization\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:126.0) Gecko/20100101 Firefox/126.0\r\n"
      "Accept: */*\r\n"
      "Referer: https://dashboard.example.net/\r\n"
      "\r\n",
      // A request behind a reverse proxy, with a body announced
      "POST /status HTTP/1.1\r\n"
      "Host: wake.example.net\r\n"
      "X-Forwarded-For: 203.0.113.7, 10.0.0.2\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 17\r\n"
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig\r\n"
      "\r\n",
  };
  return requests;
}

// An input stream over bytes already in memory, as the connection's read buffer is.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

const quorvel::authentication::AuthInfoPtr& identity() {
  static const auto info = [] {
    auto created = std::make_shared<quorvel::authentication::AuthInfo>();
    created->setConnectionId("cid:1");
    return created;
  }();
  return info;
}

void parseOurs(const std::string& bytes, HttpRequest& request) {
  ViewBuffer buffer(bytes);
  std::istream input(&buffer);
  HttpParser::parseRequestHeaders(request, input);
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& bytes : corpus()) {
      HttpRequest request(identity());
      parseOurs(bytes, request);
      benchmark::DoNotOptimize(request.getPath().data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_Parse);

// The same bytes without a stream around them, as a connection holding its
// read buffer could hand them over.
void BM_ParseInMemory(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& bytes : corpus()) {
      HttpRequest request(identity());
      benchmark::DoNotOptimize(HttpParser::parseRequestHeaders(request, std::string_view(bytes)));
      benchmark::DoNotOptimize(request.getPath().data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_ParseInMemory);

void BM_ParseAndWrite(benchmark::State& state) {
  HttpResponse response(quorvel::authentication::AuthInfoPtr(identity()), StatusCode::OK, "text/plain", "");
  for (auto _ : state) {
    for (const std::string& bytes : corpus()) {
      HttpRequest request(identity());
      parseOurs(bytes, request);
      response.clear();
      if (request.getMethod() == "OPTIONS") {
        response.setStatusCode(StatusCode::NoContent);
      } else if (request.getPath() == "/status") {
        response.setBody("1.3.1482.0", false, false);
      }
      std::ostringstream out;
      HttpGenerator::generateResponse(request, response, out);
      benchmark::DoNotOptimize(out.str().size());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_ParseAndWrite);

bool parseBeast(const std::string& bytes, beast::http::request_parser<beast::http::empty_body>& parser) {
  beast::error_code error;
  parser.put(boost::asio::buffer(bytes), error);
  return !error && parser.is_header_done();
}

void BM_BeastParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& bytes : corpus()) {
      beast::http::request_parser<beast::http::empty_body> parser;
      if (!parseBeast(bytes, parser)) state.SkipWithError("Beast refused a request");
      benchmark::DoNotOptimize(parser.get().target().data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_BeastParse);

void BM_BeastParseAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& bytes : corpus()) {
      beast::http::request_parser<beast::http::empty_body> parser;
      if (!parseBeast(bytes, parser)) state.SkipWithError("Beast refused a request");
      const auto& request = parser.get();
      beast::http::response<beast::http::string_body> response;
      response.version(11);
      response.set(beast::http::field::content_type, "text/plain");
      if (request.method() == beast::http::verb::options) {
        response.result(beast::http::status::no_content);
      } else if (request.target() == "/status") {
        response.body() = "1.3.1482.0";
      }
      response.prepare_payload();
      std::ostringstream out;
      out << response;
      benchmark::DoNotOptimize(out.str().size());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_BeastParseAndWrite);

// Prints the usual table, then requests per second and our share of Beast's rate.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates[run.run_name.function_name] = found->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\nrequests per second\n";
    for (const auto& [name, rate] : rates) std::cout << "  " << name << ": " << static_cast<long>(rate) << "\n";
    printRatio("parse", "BM_Parse", "BM_BeastParse");
    printRatio("parse in memory", "BM_ParseInMemory", "BM_BeastParse");
    printRatio("parse and write", "BM_ParseAndWrite", "BM_BeastParseAndWrite");
  }

 private:
  void printRatio(const char* what, const std::string& ours, const std::string& beast) {
    if (rates.count(ours) == 0 || rates.count(beast) == 0 || rates[beast] == 0) return;
    std::cout << "ratio " << what << " (ours / Beast): " << rates[ours] / rates[beast] << "\n";
  }

  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Every request of the corpus must be one both parsers accept.
  for (const std::string& bytes : corpus()) {
    HttpRequest request(identity());
    parseOurs(bytes, request);
    HttpRequest inMemory(identity());
    if (HttpParser::parseRequestHeaders(inMemory, std::string_view(bytes)) != bytes.size() ||
        inMemory.getPath() != request.getPath()) {
      std::cerr << "The two ways of parsing disagree on a corpus request\n";
      return 1;
    }
    beast::http::request_parser<beast::http::empty_body> parser;
    if (!parseBeast(bytes, parser)) {
      std::cerr << "Beast refused a corpus request\n";
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
