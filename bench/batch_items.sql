-- pgbench script: the server's content-field batch statement for 256 rows of
-- the wiki that bench/run generates, to set batch throughput beside the
-- server's. The key arrays, which the server sends as parameters, are made
-- here from the generator's formulas for 256 consecutive rows (a content
-- field's row j: field j / 5, wiki (j / 5) % wikis, modified 2020-03-01 plus
-- 3 s per row and j % 983 microseconds). Each transaction is one batch of 256
-- records: items per second = 256 x tps.
--
-- Give the generated sizes (bench/run prints them; wikis is half the wiki
-- rows, as the generator keeps two versions of each):
--   pgbench -n -M prepared -c 8 -T 20 -f bench/batch_items.sql \
--     -D contentfields=<content-field rows> -D wikis=<wiki rows / 2> <database>
\set j random(0, :contentfields - 256)
with keys as (
  select md5('cf' || ((:j + g) / 5))::uuid as contentfield_id,
         md5('wiki' || (((:j + g) / 5) % :wikis))::uuid as wiki_id,
         timestamp '2020-03-01' + (:j + g) * interval '3 seconds'
           + ((:j + g) % 983) * interval '1 microsecond' as modified,
         g
  from generate_series(0, 255) g),
arrays as (
  select array_agg(contentfield_id order by g) as ids, array_agg(wiki_id order by g) as wikis,
         array_agg(modified order by g) as times
  from keys)
select w.contentfield_id, w.wiki_id, w.content, w.modified, w.status, w.create_user,
       count(*) over (partition by k.ord) as record_rows, k.ord
from arrays a cross join lateral unnest(a.ids, a.wikis) with ordinality as k(contentfield_id, wiki_id, ord)
join contentfields w on w.contentfield_id=k.contentfield_id and w.wiki_id=k.wiki_id
  and w.modified=any(a.times) and w.modified=(a.times)[k.ord]
order by k.ord, w.ctid;
