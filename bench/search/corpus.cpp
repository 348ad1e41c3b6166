/*
 * Makes up a repeatable set of Russian and English articles for the search benchmark and reads its
 * queries from a file. Word tables are split into lists of forms, from which a Language draws
 * words by weighted chance; Generate strings these into titles, paragraphs, tags and keywords. One
 * seeded generator feeds both languages and every other choice, so adding, removing or reordering
 * a single draw changes all the text after it. The standard leaves the distributions' algorithms
 * to the library, so a seed gives the same corpus only with the same standard library. Reading
 * queries is independent of all this.
 */
#include "bench/search/corpus.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <span>
#include <string_view>

namespace bench_search {

namespace {

// Each entry is one word's forms, "|" between them; the most common words come first. Function
// words fill about half of every text; the topic words below them are the ones asked for.
// clang-format off
constexpr std::string_view kRussianFunction[] = {
    "и", "в", "не", "на", "с", "что", "как", "для", "это|этот|эта|эти|этого|этой", "по", "из",
    "но", "или", "при", "если", "когда", "только", "уже", "ещё|еще", "там",
};

// Topic words are drawn with equal chance, so here the order of entries does not affect how common
// a word is, only which word a given seed picks.
constexpr std::string_view kRussian[] = {
    "сервер|сервера|серверу|сервером|серверы|серверов|серверах",
    "запрос|запроса|запросу|запросом|запросы|запросов|запросами",
    "соединение|соединения|соединению|соединением|соединений|соединениями",
    "статья|статьи|статье|статью|статьёй|статей|статьям", "база|базы|базе|базу|базой|баз|базами",
    "данные|данных|данным|данными", "поток|потока|потоку|потоком|потоки|потоков|потоками",
    "ошибка|ошибки|ошибке|ошибку|ошибкой|ошибок|ошибками", "память|памяти|памятью",
    "время|времени|временем", "файл|файла|файлу|файлом|файлы|файлов|файлах",
    "пул|пула|пулу|пулом|пулы|пулов|пулах", "ключ|ключа|ключу|ключом|ключи|ключей",
    "кэш|кэша|кэшу|кэшем|кэши", "индекс|индекса|индексу|индексом|индексы|индексов",
    "таблица|таблицы|таблице|таблицу|таблицей|таблиц", "строка|строки|строке|строку|строк",
    "ядро|ядра|ядру|ядром|ядер", "сеть|сети|сетью|сетей", "порт|порта|порту|портом|порты",
    "сокет|сокета|сокету|сокетом|сокеты|сокетов", "очередь|очереди|очередью|очередей",
    "задача|задачи|задаче|задачу|задачей|задач", "работа|работы|работе|работу|работой",
    "система|системы|системе|систему|системой|систем",
    "программа|программы|программе|программу|программой|программ",
    "функция|функции|функцию|функцией|функций", "класс|класса|классу|классом|классы|классов",
    "шаблон|шаблона|шаблону|шаблоном|шаблоны|шаблонов",
    "тест|теста|тесту|тестом|тесты|тестов|тестами",
    "нагрузка|нагрузки|нагрузке|нагрузку|нагрузкой", "ёлка|ёлки|ёлке|ёлку|ёлкой|ёлок",
    "блокировка|блокировки|блокировке|блокировку|блокировкой|блокировок",
    "транзакция|транзакции|транзакцию|транзакцией|транзакций",
    "репликация|репликации|репликацию|репликацией", "кластер|кластера|кластеру|кластером",
    "узел|узла|узлу|узлом|узлы|узлов", "журнал|журнала|журналу|журналом|журналы",
    "поиск|поиска|поиску|поиском", "слово|слова|слову|словом|слов|словами",
    "быстрый|быстрая|быстрое|быстрые|быстрого|быстрой|быстрее",
    "новый|новая|новое|новые|нового|новой|новых", "большой|большая|большое|большие|больших",
    "открытый|открытая|открытые|открытых", "медленный|медленная|медленные|медленно",
    "работать|работает|работают|работал|работала|работали|работая",
    "читать|читает|читают|читал|прочитать|прочитал|чтение|чтения",
    "писать|пишет|пишут|писал|записать|записал|запись|записи", "держать|держит|держат|держал",
    "ждать|ждёт|ждут|ждал|ожидание|ожидания", "закрыть|закрывает|закрывают|закрыл|закрыто",
    "открыть|открывает|открывают|открыл", "измерить|измеряет|измерил|измерение|измерения",
    "ограничить|ограничивает|ограничение|ограничения|ограничений", "йод", "йогурт|йогурта",
    "иней|инея", "замок|замка|замку|замком", "ёж|ежа|ежу|ежом|ежи",
};
// clang-format on

// clang-format off
constexpr std::string_view kEnglishFunction[] = {
    "the", "a", "of", "to", "and", "in", "is", "that", "for", "it", "with", "on", "as", "we",
    "this", "be", "are", "by", "not", "when",
};

// Irregular forms are spelled out, as in write and wrote, because forms are only ever picked from
// this list and not derived. An entry without a bar is a word with a single form.
constexpr std::string_view kEnglish[] = {
    "server|servers|server's", "request|requests|requested|requesting",
    "connection|connections|connected|connecting", "article|articles", "database|databases",
    "thread|threads|threaded", "error|errors|erroneous", "memory|memories",
    "time|times|timed|timing", "file|files|filed", "pool|pools|pooled|pooling", "key|keys|keyed",
    "cache|caches|cached|caching", "index|indexes|indexed|indexing", "table|tables", "row|rows",
    "kernel|kernels", "network|networks|networking", "port|ports|ported", "socket|sockets",
    "queue|queues|queued|queueing", "task|tasks", "work|works|worked|working", "system|systems",
    "program|programs|programmed|programming", "function|functions", "class|classes",
    "template|templates", "test|tests|tested|testing", "load|loads|loaded|loading",
    "lock|locks|locked|locking", "transaction|transactions|transactional",
    "replica|replicas|replicated|replication", "cluster|clusters|clustered", "node|nodes",
    "log|logs|logged|logging", "search|searches|searched|searching", "word|words|worded",
    "fast|faster|fastest", "new|newer|newest", "big|bigger|biggest", "open|opens|opened|opening",
    "slow|slower|slowly", "read|reads|reading", "write|writes|wrote|written|writing",
    "hold|holds|held|holding", "wait|waits|waited|waiting", "close|closes|closed|closing",
    "measure|measures|measured|measuring|measurement|measurements",
    "limit|limits|limited|limiting", "handle|handles|handled|handling",
    "return|returns|returned|returning", "run|runs|ran|running", "stop|stops|stopped|stopping",
    "start|starts|started|starting", "deadline|deadlines", "timeout|timeouts",
    "benchmark|benchmarks|benchmarked", "latency|latencies", "throughput", "café", "naïve",
};
// clang-format on

// Code blocks, as HTML.
constexpr std::string_view kCode[] = {
    "std::expected&lt;int, Error&gt; parse(std::string_view text);",
    "setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &amp;one, sizeof one);",
    "auto pool = db::Pool::Open(config);",
    "co_await socket.async_read_some(buffer);",
    "SELECT id, title FROM article WHERE is_active = 1;",
    "std::jthread worker([&amp;] { run(); });",
    "epoll_wait(epfd, events, 64, timeout_ms);",
    "mallopt(M_ARENA_MAX, 8);",
    "std::shared_ptr&lt;const Page&gt; page = cache.Get(key);",
    "ulimit -n 65536",
};

// Generate indexes both tag tables with the length of the English one, so the two must stay
// equally long.
constexpr std::string_view kRussianTags[] = {"Базы данных",        "Сети", "C++", "Linux",
                                             "Производительность", "Поиск"};
constexpr std::string_view kEnglishTags[] = {"Databases", "Networking",  "C++",
                                             "Linux",     "Performance", "Search"};

constexpr std::string_view kRussianSyllables[] = {"ка", "ро", "ли", "ме", "ст", "ва", "ни",
                                                  "то", "пе", "ры", "за", "ду", "мо", "ше",
                                                  "ла", "ви", "ко", "ту", "бе", "на"};
constexpr std::string_view kEnglishSyllables[] = {"ka",  "lo", "mi",  "ter", "on",  "ex", "ble",
                                                  "sta", "ri", "pen", "dul", "gor", "vi", "tra",
                                                  "mon", "es", "qua", "zel", "fin", "ark"};
// Both the number of rare words built and the range of the distribution that picks them, so a
// drawn index fits the list.
constexpr std::size_t kRareWords = 30000;

// One word's forms.
using Lemma = std::vector<std::string>;

// Splits each entry at its bars: "row|rows" gives "row", then "rows". Even an empty entry yields
// one (empty) form, so no lemma is without forms, which Language::form relies on.
std::vector<Lemma> lemmas(const std::string_view* entries, std::size_t n) {
  std::vector<Lemma> out;
  for (std::size_t i = 0; i < n; ++i) {
    Lemma forms;
    std::string_view e = entries[i];
    while (true) {
      const std::size_t bar = e.find('|');
      // For the last form bar is npos, and substr then takes the rest of the entry.
      forms.emplace_back(e.substr(0, bar));
      // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut and
      // the loop would not end.
      if (bar == std::string_view::npos) break;
      e.remove_prefix(bar + 1);
    }
    out.push_back(std::move(forms));
  }
  return out;
}

// Gives the word at index i the weight 1 / (i + 1). The distribution scales the weights itself:
// for n = 3 they are 1, 1/2 and 1/3, so the chances are 6/11, 3/11 and 2/11.
std::discrete_distribution<std::size_t> zipf(std::size_t n) {
  std::vector<double> w;
  for (std::size_t i = 0; i < n; ++i) w.push_back(1.0 / std::pow(static_cast<double>(i + 1), 1.0));
  return std::discrete_distribution<std::size_t>(w.begin(), w.end());
}

// The words of one language: function words, topic words and a long tail of made-up rare words
// (the names, terms and typos that give a real blog its large vocabulary).
class Language {
 public:
  // Splits the tables, then builds the rare words from two to four random syllables each. This
  // draws from rng, so constructing a Language already advances the shared sequence. The syllables
  // are needed only here and are not kept.
  Language(std::span<const std::string_view> function, std::span<const std::string_view> topics,
           std::span<const std::string_view> syllables, std::mt19937_64& rng)
      : rng_(rng),
        function_(lemmas(function.data(), function.size())),
        topics_(lemmas(topics.data(), topics.size())),
        functionZipf_(zipf(function_.size())),
        rareZipf_(zipf(kRareWords)) {
    // Repeats are kept. About a third of the words have two syllables, and 20 syllables allow only
    // 20 x 20 = 400 such pairs, so the distinct words are well below the size of the list.
    for (std::size_t i = 0; i < kRareWords; ++i) {
      std::string w;
      for (std::size_t k = between(2, 4); k > 0; --k)
        w += syllables[between(0, syllables.size() - 1)];
      rare_.push_back(std::move(w));
    }
  }

  // Chooses the topics of the next article.
  void NewArticle() {
    // Six independent draws, so a topic may come up twice and then weighs double in the article.
    own_.clear();
    for (int i = 0; i < 6; ++i) own_.push_back(between(0, topics_.size() - 1));
  }

  // Returns a reference to a stored form, valid while this object lives. NewArticle must have run
  // first: with own_ empty, its size minus one wraps round and the index drawn falls outside the
  // list.
  const std::string& Next() {
    // A roll from 0 to 99 sets the mix: 45% function words, 15% the article's own topics, 1% any
    // topic, 39% rare words. A roll of 59 still takes an own topic, 60 takes any topic and 61 a
    // rare word.
    const std::size_t roll = between(0, 99);
    if (roll < 45) return form(function_[functionZipf_(rng_)]);
    if (roll < 60) return form(topics_[own_[between(0, own_.size() - 1)]]);
    if (roll < 61) return form(topics_[between(0, topics_.size() - 1)]);
    return rare_[rareZipf_(rng_)];
  }

  // Joins n words with single spaces and adds no full stop; the caller does that where it wants
  // one.
  std::string Sentence(std::size_t n, bool capital) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ' ';
      std::string w = Next();
      // Works on ASCII letters only, where upper case is 32 lower ('a' 97, 'A' 65). A Cyrillic
      // letter starts with a byte outside a to z, so Russian sentences keep their small first
      // letter.
      if (i == 0 && capital && !w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] -= 32;
      out += w;
    }
    return out;
  }

  // Both ends are included, and lo must not exceed hi. Public so that Generate draws its lengths
  // and choices from the same sequence as the words.
  std::size_t between(std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
  }

 private:
  const std::string& form(const Lemma& l) { return l[between(0, l.size() - 1)]; }

  // A reference, not a copy: both languages advance the one generator, which must outlive them.
  std::mt19937_64& rng_;
  // Members are initialized in the order declared here, so function_ has to stay above
  // functionZipf_, which is built from its size.
  std::vector<Lemma> function_;
  std::vector<Lemma> topics_;
  std::vector<std::string> rare_;
  std::discrete_distribution<std::size_t> functionZipf_;
  std::discrete_distribution<std::size_t> rareZipf_;
  std::vector<std::size_t> own_;
};

}  // namespace

std::vector<Article> Generate(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // The Russian words are drawn first; swapping these two lines would change the whole corpus for
  // a given seed.
  Language ru(kRussianFunction, kRussian, kRussianSyllables, rng);
  Language en(kEnglishFunction, kEnglish, kEnglishSyllables, rng);
  std::vector<Article> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Article a;
    a.id = i + 1;
    // Languages alternate: ids start at 1, so odd ids are Russian and even ids English.
    a.english = i % 2 == 1;
    Language& w = a.english ? en : ru;
    w.NewArticle();
    auto between = [&](std::size_t lo, std::size_t hi) { return w.between(lo, hi); };
    a.url = (a.english ? "article-en-" : "article-ru-") + std::to_string(a.id);
    a.title = w.Sentence(between(4, 9), true);
    a.preview = w.Sentence(between(20, 40), true) + ".";
    // A minimum, since paragraphs are added whole. With a target of 600 and 599 words written, a
    // last paragraph of 120 brings the body to 719.
    const std::size_t bodyWords = between(600, 1500);
    std::size_t written = 0;
    while (written < bodyWords) {
      const std::size_t n = between(40, 120);
      a.html += "<p>" + w.Sentence(n, true) + ".</p>\n";
      // Only paragraph words count towards the target; code blocks come on top.
      written += n;
      // One paragraph in six, on average, is followed by a code block. The snippets are already
      // escaped, so they go into the HTML as they are.
      if (between(0, 5) == 0) {
        a.html += "<pre><code>" + std::string(kCode[between(0, std::size(kCode) - 1)]) +
                  "</code></pre>\n";
      }
    }
    const auto* tags = a.english ? kEnglishTags : kRussianTags;
    // The tags are neighbours in the table, wrapping at its end, so they cannot repeat within an
    // article: first = 5 gives entries 5, 0 and perhaps 1.
    const std::size_t first = between(0, std::size(kEnglishTags) - 1);
    // The bound is drawn anew at each test. Counts 0 and 1 pass either way, 2 passes half the time
    // and 3 fails, so an article gets two or three tags. Drawing the bound once beforehand would
    // shift the random sequence.
    for (std::size_t t = 0; t < between(2, 3); ++t) {
      a.tags.emplace_back(tags[(first + t) % std::size(kEnglishTags)]);
    }
    a.keywords = w.Next() + ", " + w.Next();
    out.push_back(std::move(a));
  }
  return out;
}

// Reads one query per line. A file that cannot be opened gives an empty list rather than an error,
// so the caller has to check for that.
std::vector<std::string> Queries(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Only a # in the first column marks a comment; other lines are kept untrimmed.
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
  return out;
}

}  // namespace bench_search
