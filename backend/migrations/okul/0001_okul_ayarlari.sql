-- The school's own settings: exactly one row, made here.
CREATE TABLE okul_schoolconfig (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    okul_adi TEXT,
    -- Empty until an application password is set.
    app_password_hash TEXT NOT NULL DEFAULT '',
    tema TEXT NOT NULL DEFAULT 'acik' CHECK (tema IN ('acik', 'koyu', 'sistem'))
);
INSERT INTO okul_schoolconfig (id) VALUES (1);
