-- A small shop for trying the service: customers, products and orders with NULLs, dates and decimals.
CREATE DATABASE IF NOT EXISTS demo CHARACTER SET utf8mb4;
USE demo;
DROP TABLE IF EXISTS orders;
DROP TABLE IF EXISTS customers;
DROP TABLE IF EXISTS products;
CREATE TABLE customers (
  id INT PRIMARY KEY,
  name VARCHAR(40) NOT NULL,
  city VARCHAR(20) NULL,
  signed_up DATE NOT NULL
);
CREATE TABLE products (
  id INT PRIMARY KEY,
  title VARCHAR(40) NOT NULL,
  category VARCHAR(20) NOT NULL,
  price DECIMAL(10,2) NULL
);
CREATE TABLE orders (
  id INT PRIMARY KEY,
  customer_id INT NOT NULL,
  product_id INT NOT NULL,
  quantity INT NOT NULL,
  amount DECIMAL(12,2) NULL,
  status ENUM('new','paid','sent','cancelled') NOT NULL,
  ordered_at DATETIME NOT NULL,
  note VARCHAR(60) NULL
);
INSERT INTO customers
SELECT seq, CONCAT('Customer ', seq),
       ELT(1 + seq % 6, 'Oslo', 'Lisbon', 'Tallinn', 'Porto', NULL, 'Riga'),
       DATE '2022-01-01' + INTERVAL (seq * 7) % 900 DAY
FROM seq_1_to_500;
INSERT INTO products
SELECT seq, CONCAT('Product ', seq), ELT(1 + seq % 4, 'books', 'tools', 'games', 'food'),
       IF(seq % 17 = 0, NULL, ROUND(2 + (seq * 37) % 500 / 3, 2))
FROM seq_1_to_120;
INSERT INTO orders
SELECT seq, 1 + (seq * 13) % 500, 1 + (seq * 7) % 120, 1 + seq % 5,
       IF(seq % 23 = 0, NULL, ROUND((1 + seq % 5) * (2 + (seq * 37) % 500 / 3), 2)),
       ELT(1 + seq % 4, 'new', 'paid', 'sent', 'cancelled'),
       TIMESTAMP '2024-01-01 08:00:00' + INTERVAL (seq * 59659) % 31536000 SECOND,
       IF(seq % 9 = 0, 'urgent delivery', NULL)
FROM seq_1_to_5000;
