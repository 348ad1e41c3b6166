-- Demo content of the blog: tags, articles in Russian and English, and their tag links.
-- Loading it twice changes nothing: rows carry fixed ids and links are added only when missing.
-- Languages are found by their code, so this file does not depend on their ids.

INSERT IGNORE INTO tag (id, tag, url) VALUES
  (1, 'Linux', 'linux'),
  (2, 'MariaDB', 'mariadb'),
  (3, 'Git', 'git'),
  (4, 'C++', 'cpp'),
  (5, 'Web', 'web'),
  (6, 'Security', 'security'),
  (7, 'Performance', 'performance');

-- Russian articles

INSERT IGNORE INTO article
  (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active, language)
VALUES
(1, 'systemd-timers', '2026-09-14 08:00:00', 'Таймеры systemd вместо cron', '/img/terminal.svg',
'<p>Cron делает своё дело десятилетиями, но у него есть неприятные привычки: вывод задач уходит в почту, которую никто не читает, пропущенный из-за выключенной машины запуск просто теряется, а понять, когда задача выполнялась в последний раз, можно только по косвенным признакам. Таймеры systemd решают все три проблемы и при этом не требуют ничего, кроме двух небольших файлов.</p>
<h2>Служба и таймер</h2>
<p>Задача описывается обычной службой типа <code>oneshot</code>, а расписание живёт в отдельном юните с тем же именем и расширением <code>.timer</code>:</p>
<pre><code># /etc/systemd/system/backup.service
[Unit]
Description=Nightly database backup

[Service]
Type=oneshot
User=backup
ExecStart=/usr/local/bin/backup-db --target /srv/backup

# /etc/systemd/system/backup.timer
[Unit]
Description=Run backup.service every night

[Timer]
OnCalendar=*-*-* 03:00:00
RandomizedDelaySec=15min
Persistent=true

[Install]
WantedBy=timers.target</code></pre>
<p>После <code>systemctl daemon-reload</code> таймер включается командой <code>systemctl enable --now backup.timer</code>.</p>
<h2>Что мы получаем</h2>
<ul>
<li><strong>Журнал.</strong> Весь вывод задачи попадает в journald: <code>journalctl -u backup.service</code> покажет каждый запуск с точным временем.</li>
<li><strong>Пропущенные запуски.</strong> С <code>Persistent=true</code> задача выполнится сразу после загрузки, если машина была выключена в назначенное время.</li>
<li><strong>Разброс нагрузки.</strong> <code>RandomizedDelaySec</code> не даст сотне серверов одновременно начать резервное копирование.</li>
<li><strong>Ограничения.</strong> Службе доступны все директивы изоляции: <code>ProtectSystem</code>, <code>MemoryMax</code>, <code>Nice</code> и другие.</li>
</ul>
<h2>Проверка расписания</h2>
<p>Выражение <code>OnCalendar</code> легко проверить до того, как оно попадёт в конфигурацию:</p>
<pre><code>$ systemd-analyze calendar ''Mon..Fri 09:30''
  Original form: Mon..Fri 09:30
Normalized form: Mon..Fri *-*-* 09:30:00
    Next elapse: Mon 2026-09-14 09:30:00 MSK</code></pre>
<p>А <code>systemctl list-timers</code> показывает, когда каждый таймер сработал в последний раз и когда сработает снова. Для новых задач на серверах с systemd это, пожалуй, самый удобный вариант.</p>',
'Два небольших юнита вместо строки в crontab: журнал каждого запуска, пропущенные задачи после перезагрузки и проверка расписания одной командой.',
'systemd, таймеры, cron, linux, администрирование',
'Как заменить задачи cron таймерами systemd: служба, таймер, Persistent и проверка расписания.',
1, (SELECT id FROM language WHERE url = 'ru')),

(2, 'mariadb-explain', '2026-10-02 09:30:00', 'Читаем EXPLAIN в MariaDB', '/img/database.svg',
'<p>Медленный запрос почти всегда медленный по одной из трёх причин: сервер читает слишком много строк, сортирует их на диске или выполняет соединение в неудачном порядке. <code>EXPLAIN</code> показывает, какая из них ваша, ещё до того, как вы начнёте гадать.</p>
<h2>Пример</h2>
<p>Возьмём типичный запрос блога: последние опубликованные статьи на одном языке.</p>
<pre><code>EXPLAIN SELECT id, url, title, publish_time
FROM article
WHERE is_active = true AND language = 1
ORDER BY publish_time DESC;

+----+-------------+---------+------+---------------+------+---------+------+------+-----------------------------+
| id | select_type | table   | type | possible_keys | key  | key_len | ref  | rows | Extra                       |
+----+-------------+---------+------+---------------+------+---------+------+------+-----------------------------+
|  1 | SIMPLE      | article | ALL  | NULL          | NULL | NULL    | NULL | 4210 | Using where; Using filesort |
+----+-------------+---------+------+---------------+------+---------+------+------+-----------------------------+</code></pre>
<h2>На что смотреть</h2>
<ul>
<li><code>type = ALL</code> означает полный просмотр таблицы. Для таблицы из сотни строк это нормально, для миллиона нет.</li>
<li><code>rows</code> это оценка числа строк, которые придётся прочитать. Сравните её с тем, сколько строк запрос реально возвращает.</li>
<li><code>Using filesort</code> говорит, что порядок строк не берётся из индекса и сервер сортирует их сам.</li>
</ul>
<h2>Исправление</h2>
<p>Составной индекс, в котором сначала идут столбцы условий на равенство, а затем столбец сортировки, убирает и полный просмотр, и сортировку:</p>
<pre><code>CREATE INDEX article_lang_active_time
  ON article (language, is_active, publish_time);</code></pre>
<p>Теперь в плане будет <code>type = ref</code>, а в <code>Extra</code> исчезнет <code>Using filesort</code>. Чтобы увидеть не оценки, а фактические числа, используйте <code>ANALYZE SELECT ...</code>: MariaDB выполнит запрос и покажет рядом с <code>rows</code> столбец <code>r_rows</code>.</p>',
'Три строки вывода EXPLAIN, которые стоит прочитать первыми, и составной индекс, который убирает и полный просмотр таблицы, и сортировку.',
'mariadb, mysql, explain, индексы, оптимизация запросов',
'Как читать план выполнения запроса в MariaDB и понять, какой индекс нужен.',
1, (SELECT id FROM language WHERE url = 'ru')),

(3, 'git-rebase-interactive', '2026-10-21 18:15:00', 'Интерактивный rebase без страха', '/img/git.svg',
'<p>Перед ревью ветка обычно выглядит как дневник: «wip», «fix», «ещё fix», «теперь точно работает». Интерактивный rebase превращает этот дневник в несколько осмысленных коммитов, каждый из которых можно прочитать и откатить по отдельности.</p>
<h2>Начало</h2>
<pre><code>$ git rebase -i main</code></pre>
<p>Git откроет редактор со списком коммитов ветки, от старых к новым. Каждой строке можно назначить действие:</p>
<ul>
<li><code>pick</code> оставить коммит как есть;</li>
<li><code>reword</code> изменить только сообщение;</li>
<li><code>squash</code> и <code>fixup</code> слить с предыдущим коммитом, сохранив или отбросив сообщение;</li>
<li><code>drop</code> выбросить коммит;</li>
<li>а ещё строки можно просто переставить местами.</li>
</ul>
<h2>Исправления по ходу работы</h2>
<p>Удобнее всего сразу помечать исправления, к какому коммиту они относятся:</p>
<pre><code>$ git commit --fixup=3f2c1ab
$ git rebase -i --autosquash main</code></pre>
<p>С <code>--autosquash</code> строки <code>fixup!</code> сами встанут под нужные коммиты. Включите это поведение навсегда: <code>git config --global rebase.autoSquash true</code>.</p>
<h2>Если что-то пошло не так</h2>
<p>Rebase ничего не удаляет по-настоящему. Пока он идёт, <code>git rebase --abort</code> вернёт всё как было. Если он уже завершён, старое состояние ветки можно найти в журнале ссылок:</p>
<pre><code>$ git reflog
9d1e4f0 HEAD@{0}: rebase (finish): returning to refs/heads/feature
b47a2c3 HEAD@{5}: commit: wip
$ git reset --hard HEAD@{5}</code></pre>
<p>Единственное правило: не переписывайте историю веток, которые уже забрали другие люди. Для своей ветки до слияния rebase это обычный инструмент редактора.</p>',
'Как превратить десяток коммитов «wip» в аккуратную историю перед ревью и как вернуть всё назад, если что-то пошло не так.',
'git, rebase, autosquash, reflog, история коммитов',
'Интерактивный rebase в git: squash, fixup, autosquash и восстановление через reflog.',
1, (SELECT id FROM language WHERE url = 'ru')),

(4, 'cpp23-expected', '2026-11-09 10:00:00', 'Ошибки как значения: std::expected в C++23', '/img/cpp.svg',
'<p>В C++ долго было два способа сообщить об ошибке: исключение или код возврата. Первый невидим в сигнатуре функции, второй легко проигнорировать. <code>std::expected&lt;T, E&gt;</code> из C++23 даёт третий путь: функция возвращает либо значение, либо ошибку, и тип результата прямо говорит об этом.</p>
<h2>Базовое использование</h2>
<pre><code>#include &lt;charconv&gt;
#include &lt;expected&gt;
#include &lt;string_view&gt;

enum class ParseError { Empty, NotANumber, OutOfRange };

std::expected&lt;int, ParseError&gt; ParsePort(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseError::Empty);
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc{} || end != s.data() + s.size())
    return std::unexpected(ParseError::NotANumber);
  if (port &lt; 1 || port &gt; 65535) return std::unexpected(ParseError::OutOfRange);
  return port;
}</code></pre>
<p>Вызывающий код проверяет результат как обычный <code>bool</code> и достаёт значение через <code>*</code> или ошибку через <code>error()</code>.</p>
<h2>Цепочки без вложенных if</h2>
<p>Монадические операции <code>and_then</code>, <code>transform</code> и <code>or_else</code> позволяют записать последовательность шагов, каждый из которых может не удаться:</p>
<pre><code>auto addr = ReadSetting("APP_PORT")
                .and_then(ParsePort)
                .transform([](int port) { return Listen("0.0.0.0", port); });</code></pre>
<p>Первая же ошибка проходит по цепочке дальше без изменений, а остальные шаги не выполняются.</p>
<h2>Когда что выбирать</h2>
<ul>
<li>Ошибка ожидаема и её обработает ближайший вызывающий код: <code>std::expected</code>.</li>
<li>Ошибка означает нарушение инварианта или нехватку памяти: исключение или аварийное завершение.</li>
<li>Результата может просто не быть, и это не ошибка: <code>std::optional</code>.</li>
</ul>
<p>Отметьте такие функции атрибутом <code>[[nodiscard]]</code>, и компилятор напомнит о каждом забытом результате.</p>',
'Третий способ сообщить об ошибке, кроме исключений и кодов возврата: тип результата, который нельзя не заметить, и цепочки and_then без вложенных if.',
'c++23, std::expected, обработка ошибок, and_then',
'std::expected в C++23: ошибки как значения, монадические операции и выбор между expected, optional и исключениями.',
1, (SELECT id FROM language WHERE url = 'ru')),

(5, 'contextual-escaping', '2026-11-28 12:00:00', 'Контекстное экранирование в HTML-шаблонах', '/img/shield.svg',
'<p>Экранировать вывод вручную кажется простым делом ровно до того момента, когда одно и то же значение нужно вставить в текст, в атрибут, в адрес ссылки и в скрипт. Правила для каждого из этих мест разные, и одна забытая функция превращается в XSS.</p>
<h2>Один и тот же заголовок, четыре места</h2>
<pre><code>&lt;h1&gt;{{.title}}&lt;/h1&gt;
&lt;img alt="{{.title}}" src="/img/cover.svg"&gt;
&lt;a href="{{.link}}"&gt;читать&lt;/a&gt;
&lt;script&gt;const title = {{.title}};&lt;/script&gt;</code></pre>
<ul>
<li>В тексте достаточно заменить <code>&lt;</code>, <code>&gt;</code> и <code>&amp;</code>.</li>
<li>В атрибуте нужно ещё экранировать кавычки, иначе значение закроет атрибут.</li>
<li>В адресе опасна сама схема: <code>javascript:alert(1)</code> не содержит ни одного спецсимвола HTML.</li>
<li>В скрипте значение должно стать корректным литералом JavaScript, а последовательность <code>&lt;/script&gt;</code> не должна закрыть блок.</li>
</ul>
<h2>Решение: шаблонизатор знает контекст</h2>
<p>Контекстный шаблонизатор при разборе шаблона проходит по HTML и запоминает, где стоит каждая вставка. Каждой вставке он назначает свой экранирующий фильтр: для текста, для атрибута, для адреса, для скрипта. Автору шаблона остаётся писать <code>{{.title}}</code> везде, не вспоминая о правилах.</p>
<h2>Доверенная разметка</h2>
<p>Иногда вставить готовый HTML всё-таки нужно, например текст статьи из админки. Для этого у значения должен быть отдельный тип «доверенный HTML», который программа создаёт осознанно и только в одном месте. Тогда поиск по коду сразу показывает все места, где экранирование отключено, и их можно проверить глазами.</p>
<p>Хорошее правило для ревью: любая новая точка, где разметка выводится без экранирования, требует отдельного обоснования.</p>',
'Почему одно и то же значение нельзя экранировать одинаково в тексте, атрибуте, ссылке и скрипте, и как шаблонизатор может делать это сам.',
'xss, экранирование, шаблоны, безопасность, html',
'Контекстное экранирование в HTML-шаблонах: текст, атрибуты, адреса и скрипты, доверенная разметка.',
1, (SELECT id FROM language WHERE url = 'ru')),

(6, 'http-latency-wrk', '2026-12-12 16:45:00', 'Как честно мерить задержку HTTP-сервера', '/img/chart.svg',
'<p>Число запросов в секунду хорошо смотрится в заголовке, но пользователю важнее другое: сколько ждать ответа в плохой момент. Поэтому кроме пропускной способности всегда стоит смотреть на хвост распределения задержек: p99 и максимум.</p>
<h2>Запуск</h2>
<pre><code>$ wrk -t2 -c64 -d15s --latency http://127.0.0.1:8080/article/systemd-timers
Running 15s test @ http://127.0.0.1:8080/article/systemd-timers
  2 threads and 64 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency     1.21ms  412.30us  14.02ms   81.20%
  Latency Distribution
     50%    1.12ms
     90%    1.63ms
     99%    2.87ms
  827461 requests in 15.00s, 4.91GB read
Requests/sec:  55162.31</code></pre>
<h2>Правила, без которых цифры ничего не значат</h2>
<ol>
<li><strong>Прогрев.</strong> Первые секунды меряют холодные кэши и создание соединений. Сделайте короткий прогон перед основным.</li>
<li><strong>Эталон в том же запуске.</strong> Общая машина шумит, поэтому сравнивайте сервер не с числом из прошлой недели, а, например, с nginx, отдающим те же байты статическим файлом, сразу до или после.</li>
<li><strong>Только петля.</strong> Нагрузку подают на 127.0.0.1: сеть между машинами добавит свой шум и свои очереди.</li>
<li><strong>Ответы, а не ошибки.</strong> Проверьте, что wrk не насчитал <code>Non-2xx or 3xx responses</code>: быстрая ошибка 500 это не производительность.</li>
</ol>
<h2>Отношение вместо абсолютного числа</h2>
<p>Полезнее всего записывать не «55 тысяч запросов в секунду», а «0,8 от nginx на той же машине в том же запуске». Такое отношение переживает смену железа и соседей по серверу, а его падение сразу видно в истории.</p>',
'Почему p99 важнее запросов в секунду, как запускать wrk и почему результат стоит записывать отношением к эталону из того же запуска.',
'wrk, нагрузочное тестирование, задержка, p99, производительность',
'Как измерять задержку HTTP-сервера с помощью wrk: прогрев, эталон в том же запуске, p99.',
1, (SELECT id FROM language WHERE url = 'ru')),

(7, 'ssh-tunnels', '2026-12-18 20:00:00', 'SSH-туннели на каждый день', '/img/network.svg',
'<p>Черновик. Локальная и удалённая переадресация портов, SOCKS-прокси через <code>ssh -D</code> и постоянные туннели на systemd.</p>
<pre><code>$ ssh -N -L 3307:127.0.0.1:3306 db.example.internal</code></pre>',
'Локальная и удалённая переадресация портов, SOCKS-прокси и постоянные туннели.',
'ssh, туннели, переадресация портов',
'Черновик статьи о туннелях SSH.',
0, (SELECT id FROM language WHERE url = 'ru'));

-- English articles

INSERT IGNORE INTO article
  (id, url, publish_time, title, image, text, preview_text, meta_keywords, meta_desc, is_active, language)
VALUES
(8, 'git-bisect', '2026-09-05 07:30:00', 'Finding a regression with git bisect', '/img/git.svg',
'<p>Something that worked last month is broken today, and two hundred commits landed in between. Reading them one by one is hopeless; <code>git bisect</code> finds the culprit in about eight steps, because it halves the range every time.</p>
<h2>The manual loop</h2>
<pre><code>$ git bisect start
$ git bisect bad                 # the current commit is broken
$ git bisect good v2.3.0         # this release was fine
Bisecting: 97 revisions left to test after this (roughly 7 steps)
[4c1d2e9] Cache parsed templates per worker
$ make test-render               # try it
$ git bisect good                # or: git bisect bad
...
3f9a0b7 is the first bad commit</code></pre>
<p>When you are done, <code>git bisect reset</code> brings you back to where you started.</p>
<h2>Let a script do the work</h2>
<p>If the failure can be detected by a command, bisect can run it for you. The exit status decides: 0 means good, 1 to 127 means bad, and 125 means <em>this commit cannot be tested, skip it</em>.</p>
<pre><code>$ git bisect start HEAD v2.3.0
$ git bisect run sh -c ''cmake --build build &amp;&amp; ./build/render_test --gtest_filter=Escaping.*''</code></pre>
<h2>Tips</h2>
<ul>
<li>Write the failing test <em>first</em>, outside the repository, so that checking out old commits does not remove it.</li>
<li>Use exit status 125 for commits that do not build; bisect will step around them.</li>
<li><code>git bisect log</code> records every decision, and <code>git bisect replay</code> repeats them after a mistake.</li>
</ul>
<p>A project whose every commit builds and passes its tests makes bisect almost free, which is one more reason to keep history clean.</p>',
'Two hundred commits, one regression, about eight steps: bisect by hand, then let git bisect run drive the search with a test script.',
'git, bisect, regression, debugging',
'How to find the commit that introduced a regression with git bisect, by hand and with a script.',
1, (SELECT id FROM language WHERE url = 'en')),

(9, 'systemd-timers', '2026-09-20 08:00:00', 'Replacing cron with systemd timers', '/img/terminal.svg',
'<p>Cron jobs fail quietly. Their output goes to a local mailbox nobody reads, a run that was due while the machine was off is simply skipped, and the only way to know when a job last ran is to look for its side effects. systemd timers fix all three with two small unit files.</p>
<h2>A service and a timer</h2>
<pre><code># /etc/systemd/system/report.service
[Unit]
Description=Weekly usage report

[Service]
Type=oneshot
ExecStart=/usr/local/bin/usage-report --mail ops@example.org

# /etc/systemd/system/report.timer
[Unit]
Description=Run the usage report every Monday

[Timer]
OnCalendar=Mon *-*-* 06:00:00
Persistent=true

[Install]
WantedBy=timers.target</code></pre>
<p>Enable it with <code>systemctl enable --now report.timer</code> and check it with <code>systemctl list-timers report.timer</code>.</p>
<h2>Why bother</h2>
<ul>
<li>Every run is in the journal: <code>journalctl -u report.service --since today</code>.</li>
<li><code>Persistent=true</code> runs a missed job right after boot.</li>
<li>The job gets the whole sandboxing toolbox: <code>ProtectHome</code>, <code>PrivateTmp</code>, <code>CPUQuota</code>.</li>
<li>A failing job leaves the service in the <em>failed</em> state, which your monitoring already watches.</li>
</ul>
<h2>Test the calendar expression</h2>
<pre><code>$ systemd-analyze calendar --iterations=3 ''Mon *-*-* 06:00''
  Original form: Mon *-*-* 06:00
Normalized form: Mon *-*-* 06:00:00
    Next elapse: Mon 2026-09-21 06:00:00 UTC
       Iter. #2: Mon 2026-09-28 06:00:00 UTC
       Iter. #3: Mon 2026-10-05 06:00:00 UTC</code></pre>
<p>Keep cron for the odd one-liner on a box without systemd; for anything you would want to debug later, a timer is the better default.</p>',
'Two small unit files instead of a crontab line: a journal of every run, missed runs caught up after boot, and calendar expressions you can test.',
'systemd, timers, cron, linux, operations',
'How to replace cron jobs with systemd timers: units, Persistent, journal and calendar expressions.',
1, (SELECT id FROM language WHERE url = 'en')),

(10, 'mariadb-composite-indexes', '2026-10-15 11:00:00', 'Composite indexes in MariaDB: column order matters', '/img/database.svg',
'<p>A composite index is a sorted list of tuples. Once you picture it that way, the rules for which queries it can serve stop being folklore and become obvious.</p>
<h2>The leftmost prefix rule</h2>
<p>Take an index on <code>(language, is_active, publish_time)</code>. Its entries are sorted by language first, then by the active flag within each language, then by time. So the index helps a query that fixes a <em>leftmost prefix</em> of those columns:</p>
<ul>
<li><code>WHERE language = 2</code>: yes;</li>
<li><code>WHERE language = 2 AND is_active = true ORDER BY publish_time DESC</code>: yes, and no sort is needed;</li>
<li><code>WHERE is_active = true</code>: no, the rows are scattered across every language.</li>
</ul>
<h2>Equality first, range last</h2>
<pre><code>-- good: two equalities, then the range and the sort
CREATE INDEX article_feed ON article (language, is_active, publish_time);

SELECT id, title FROM article
WHERE language = 2 AND is_active = true
  AND publish_time &gt;= ''2026-01-01''
ORDER BY publish_time DESC
LIMIT 10;</code></pre>
<p>A range condition ends the usable prefix: columns after it in the index can no longer be used for seeking. Put the columns you compare with <code>=</code> first and the range or sort column last.</p>
<h2>Check, do not guess</h2>
<pre><code>ANALYZE FORMAT=JSON SELECT ...;</code></pre>
<p>The JSON plan shows <code>used_key_parts</code>, so you can see exactly how much of the index the query used, next to the real row counts in <code>r_rows</code>.</p>',
'A composite index is a sorted list of tuples. Picture it that way and the leftmost prefix rule, and why ranges go last, become obvious.',
'mariadb, mysql, indexes, composite index, query optimisation',
'How MariaDB uses composite indexes: the leftmost prefix rule, equality before range, and checking with ANALYZE.',
1, (SELECT id FROM language WHERE url = 'en')),

(11, 'cpp23-expected', '2026-11-12 10:00:00', 'Error values with std::expected in C++23', '/img/cpp.svg',
'<p>Exceptions are invisible in a function signature, and error codes are easy to ignore. C++23 adds <code>std::expected&lt;T, E&gt;</code>: a function returns either its value or an error, and the return type says so.</p>
<h2>Returning an error</h2>
<pre><code>struct Error {
  int code;
  std::string message;
};

std::expected&lt;Config, Error&gt; LoadConfig(const std::filesystem::path&amp; path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(Error{2, "cannot open " + path.string()});
  Config cfg;
  for (std::string line; std::getline(in, line);) {
    if (auto r = cfg.Apply(line); !r) return std::unexpected(r.error());
  }
  return cfg;
}</code></pre>
<h2>Composing steps</h2>
<p>The monadic members keep the happy path readable. <code>and_then</code> continues with a function that may fail, <code>transform</code> maps the value, <code>or_else</code> handles the error:</p>
<pre><code>auto server = LoadConfig("app.env")
                  .and_then(OpenDatabase)
                  .transform([](Database db) { return Server(std::move(db)); })
                  .or_else([](const Error&amp; e) -&gt; std::expected&lt;Server, Error&gt; {
                    Log(e.message);
                    return std::unexpected(e);
                  });</code></pre>
<h2>Rules of thumb</h2>
<ul>
<li>Use <code>expected</code> for failures the caller is meant to handle: bad input, missing files, a refused connection.</li>
<li>Keep exceptions or termination for broken invariants and out-of-memory.</li>
<li>Mark functions returning <code>expected</code> with <code>[[nodiscard]]</code>.</li>
<li>Wrap errors with context as they travel up, so the final message reads like a path: <code>load config: open app.env: no such file</code>.</li>
</ul>',
'A return type that cannot be ignored: returning errors as values with std::expected, composing steps with and_then, and when to still throw.',
'c++23, std::expected, error handling, and_then, monadic',
'std::expected in C++23: returning errors as values, monadic composition and rules of thumb.',
1, (SELECT id FROM language WHERE url = 'en')),

(12, 'contextual-escaping', '2026-12-01 12:30:00', 'Why templates should escape by context', '/img/shield.svg',
'<p>Every HTML template engine escapes. The question is whether it knows <em>where</em> a value lands, because text, attributes, URLs and scripts each need different treatment, and one wrong guess is an injection.</p>
<h2>Four places, four rules</h2>
<pre><code>&lt;p&gt;{{.name}}&lt;/p&gt;                          &lt;!-- HTML text --&gt;
&lt;input value="{{.name}}"&gt;                   &lt;!-- quoted attribute --&gt;
&lt;a href="{{.homepage}}"&gt;site&lt;/a&gt;           &lt;!-- URL --&gt;
&lt;script&gt;let user = {{.name}};&lt;/script&gt;     &lt;!-- JavaScript --&gt;</code></pre>
<ul>
<li>Text needs <code>&lt;</code>, <code>&gt;</code> and <code>&amp;</code> escaped.</li>
<li>An attribute also needs its quote character escaped.</li>
<li>A URL needs its <em>scheme</em> checked: <code>javascript:alert(1)</code> contains nothing an HTML escaper would touch.</li>
<li>A script needs a valid JavaScript literal that cannot close the <code>&lt;script&gt;</code> element.</li>
</ul>
<h2>How a contextual engine works</h2>
<p>While parsing a template, the engine runs a small HTML tokenizer over the literal text and records the context at each action. Each action then gets the escaper for its context. If an <code>if</code> leaves the template in a different context on each branch, say inside an attribute on one and outside on the other, the template is rejected at load time instead of producing broken markup at run time.</p>
<h2>Trusted markup is a type</h2>
<p>Some values really are HTML, such as an article body written by the site author. Rather than a flag on the template, make it a distinct type that only a few reviewed places in the program create. Then a search for that type lists every spot where escaping is off.</p>
<blockquote>If a template author has to remember which escaping function to call, sooner or later they will forget.</blockquote>',
'Text, attributes, URLs and scripts need different escaping. A template engine that tracks the context of every value removes a whole class of XSS.',
'xss, escaping, templates, security, html',
'Why HTML templates should escape by context: text, attributes, URLs, scripts and trusted markup.',
1, (SELECT id FROM language WHERE url = 'en')),

(13, 'tcp-keepalive', '2026-12-15 09:00:00', 'TCP keepalive, idle connections and load balancers', '/img/network.svg',
'<p>A connection pool that worked fine in testing starts throwing <em>connection reset</em> errors in production every morning. Nothing is wrong with the database: a load balancer between the application and the server silently dropped connections that were idle overnight.</p>
<h2>What happens</h2>
<p>Stateful middleboxes (load balancers, NAT gateways, firewalls) keep a table of open flows and forget entries after an idle timeout, often 350 seconds to one hour. Neither end is told. The next write on the forgotten connection gets a reset, or worse, hangs until a retransmission timeout.</p>
<h2>Keepalive probes</h2>
<p>TCP keepalive sends an empty probe after a period of silence. The Linux defaults are far too long for this problem:</p>
<pre><code>$ sysctl net.ipv4.tcp_keepalive_time net.ipv4.tcp_keepalive_intvl net.ipv4.tcp_keepalive_probes
net.ipv4.tcp_keepalive_time = 7200
net.ipv4.tcp_keepalive_intvl = 75
net.ipv4.tcp_keepalive_probes = 9</code></pre>
<p>Two hours of silence before the first probe is longer than almost any idle timeout. Set the values per socket instead of changing the whole machine:</p>
<pre><code>int on = 1, idle = 60, intvl = 10, count = 3;
setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &amp;on, sizeof on);
setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &amp;idle, sizeof idle);
setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &amp;intvl, sizeof intvl);
setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &amp;count, sizeof count);</code></pre>
<h2>Belt and braces</h2>
<ul>
<li>Give the pool a maximum idle time shorter than the shortest middlebox timeout.</li>
<li>Validate a connection cheaply before reuse if the driver supports it.</li>
<li>Retry idempotent requests once on a reset; never retry a write blindly.</li>
</ul>',
'Why pooled connections die overnight behind load balancers and NAT, and how keepalive probes and pool idle limits keep them alive.',
'tcp, keepalive, load balancer, nat, connection pool, linux',
'How idle TCP connections get dropped by middleboxes and how to keep them alive with keepalive and pool settings.',
1, (SELECT id FROM language WHERE url = 'en'));

-- Tag links

INSERT INTO article_tag (article_id, tag_id)
SELECT l.article_id, l.tag_id
FROM (
  SELECT 1 AS article_id, 1 AS tag_id
  UNION ALL SELECT 2, 2
  UNION ALL SELECT 2, 7
  UNION ALL SELECT 3, 3
  UNION ALL SELECT 4, 4
  UNION ALL SELECT 5, 5
  UNION ALL SELECT 5, 6
  UNION ALL SELECT 6, 7
  UNION ALL SELECT 6, 5
  UNION ALL SELECT 6, 1
  UNION ALL SELECT 7, 1
  UNION ALL SELECT 8, 3
  UNION ALL SELECT 9, 1
  UNION ALL SELECT 10, 2
  UNION ALL SELECT 10, 7
  UNION ALL SELECT 11, 4
  UNION ALL SELECT 12, 5
  UNION ALL SELECT 12, 6
  UNION ALL SELECT 13, 1
  UNION ALL SELECT 13, 5
) AS l
WHERE NOT EXISTS (
  SELECT 1 FROM article_tag t WHERE t.article_id = l.article_id AND t.tag_id = l.tag_id
);
