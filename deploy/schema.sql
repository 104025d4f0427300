-- The seven replicated tables, the same on both sites.
-- Rows are only ever added. Five kinds are identified by their ids together with
-- their modification time, so a newer version of a row sits beside the older
-- one; an activity is identified by its id alone, a lock by target and wiki.
-- The primary keys are the lookups' indexes.

CREATE TABLE IF NOT EXISTS wikis (
    wiki_id     uuid      NOT NULL,
    title       text      NOT NULL DEFAULT '',
    description text      NOT NULL DEFAULT '',
    create_user text      NOT NULL DEFAULT '',
    readacl     text      NOT NULL DEFAULT '',
    writeacl    text      NOT NULL DEFAULT '',
    adminacl    text      NOT NULL DEFAULT '',
    status      text      NOT NULL DEFAULT '',
    modified    timestamp NOT NULL,
    PRIMARY KEY (wiki_id, modified)
);

CREATE TABLE IF NOT EXISTS pages (
    page_id          uuid      NOT NULL,
    wiki_id          uuid      NOT NULL,
    path             text      NOT NULL DEFAULT '',
    title            text      NOT NULL DEFAULT '',
    create_user      text      NOT NULL DEFAULT '',
    readacl          text      NOT NULL DEFAULT '',
    writeacl         text      NOT NULL DEFAULT '',
    adminacl         text      NOT NULL DEFAULT '',
    stopinheritation boolean   NOT NULL DEFAULT false,
    index            integer   NOT NULL DEFAULT 0,
    depth            integer   NOT NULL DEFAULT 0,
    status           text      NOT NULL DEFAULT '',
    modified         timestamp NOT NULL,
    PRIMARY KEY (page_id, wiki_id, modified)
);

CREATE TABLE IF NOT EXISTS contentfields (
    contentfield_id uuid      NOT NULL,
    wiki_id         uuid      NOT NULL,
    content         text      NOT NULL DEFAULT '',
    modified        timestamp NOT NULL,
    status          text      NOT NULL DEFAULT '',
    create_user     text      NOT NULL DEFAULT '',
    PRIMARY KEY (contentfield_id, wiki_id, modified)
);

CREATE TABLE IF NOT EXISTS attachments (
    attachment_id uuid      NOT NULL,
    wiki_id       uuid      NOT NULL,
    attachment    bytea     NOT NULL DEFAULT '',
    mime          text      NOT NULL DEFAULT '',
    filename      text      NOT NULL DEFAULT '',
    create_user   text      NOT NULL DEFAULT '',
    modified      timestamp NOT NULL,
    status        text      NOT NULL DEFAULT '',
    PRIMARY KEY (attachment_id, wiki_id, modified)
);

CREATE TABLE IF NOT EXISTS activities (
    activity_id   uuid        NOT NULL PRIMARY KEY,
    timestamp     timestamptz NOT NULL,
    user_id       text        NOT NULL DEFAULT '',
    user_name     text        NOT NULL DEFAULT '',
    activity_type text        NOT NULL DEFAULT '',
    target_type   text        NOT NULL DEFAULT '',
    target_title  text        NOT NULL DEFAULT '',
    target_id     text        NOT NULL DEFAULT '',
    readacl       text        NOT NULL DEFAULT '',
    writeacl      text        NOT NULL DEFAULT '',
    adminacl      text        NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS favoritewikis (
    username text        NOT NULL,
    wiki_id  uuid        NOT NULL,
    modified timestamptz NOT NULL,
    status   text        NOT NULL DEFAULT '',
    PRIMARY KEY (username, wiki_id, modified)
);

CREATE TABLE IF NOT EXISTS locks (
    target_id uuid        NOT NULL,
    wiki_id   uuid        NOT NULL,
    username  text        NOT NULL DEFAULT '',
    realname  text        NOT NULL DEFAULT '',
    modified  timestamptz NOT NULL,
    PRIMARY KEY (target_id, wiki_id)
);
