// A client generated from the service's own /swagger/doc.json (swagger-client) calls every
// route against the test database; every answer's status must be listed by the document and
// its body must match the listed schema (draft-04, with `x-nullable: true` read as "or null",
// as generators read it). The request bodies the platform sends (absent members as null) must
// be valid requests by the document as well.
//
//   node api_client_test.js NODE_MODULES_DIR BASE_URL CONNECT_FIELDS_JSON WRONG_FIELDS_JSON
const [modules, base, fieldsJson, wrongJson] = process.argv.slice(2);
const SwaggerClient = require(modules + "/swagger-client");
const Ajv = require(modules + "/ajv-draft-04");

const fields = JSON.parse(fieldsJson);
const wrong = JSON.parse(wrongJson);
const ajv = new Ajv({ strict: false, allErrors: true });
let failures = 0;

// The schema as a draft-04 validator reads it: "x-nullable" adds null to the type.
function nullable(schema) {
  if (Array.isArray(schema)) return schema.map(nullable);
  if (schema === null || typeof schema !== "object") return schema;
  const out = {};
  for (const [k, v] of Object.entries(schema)) out[k] = nullable(v);
  if (out["x-nullable"] === true) {
    if (out.type) out.type = [].concat(out.type, "null");
    else if (out.allOf || out.$ref) return { anyOf: [{ type: "null" }, out] };
  }
  if (out.type === "file") return {};
  return out;
}

function check(what, ok, detail) {
  if (ok) {
    console.log(`ok: ${what}`);
  } else {
    failures++;
    console.log(`FAIL: ${what}${detail ? ": " + detail : ""}`);
  }
}

let definitions = {};
// Validates against a schema of the document; its references point into the document's
// definitions (a rule filter holds filters: the schemas are recursive).
function validate(what, schema, value) {
  const v = ajv.compile(Object.assign({ definitions: nullable(definitions) }, nullable(schema)));
  check(what, v(value), v.errors && JSON.stringify(v.errors.slice(0, 3)) + " in " + JSON.stringify(value).slice(0, 300));
}

async function main() {
  const client = await SwaggerClient({ url: base + "/swagger/doc.json" });
  const spec = client.spec;
  const raw = await (await fetch(base + "/swagger/doc.json")).json();
  definitions = raw.definitions;
  // Every example body (what "Try it out" starts from) is valid by its own definition.
  for (const [name, def] of Object.entries(definitions)) {
    if (def.example !== undefined) validate(`the example of ${name} is valid`, { $ref: "#/definitions/" + name }, def.example);
  }
  check("the document has a title and a description", raw.info.title === "database-mysql" && raw.info.description.length > 100);
  if (client.errors && client.errors.length) check("document resolves", false, JSON.stringify(client.errors));
  const called = new Set();

  // Calls one operation through the generated client and checks the answer against the document.
  async function call(path, method, body, expectStatus, note = "") {
    const op = raw.paths[path] && raw.paths[path][method];
    const what = `${method.toUpperCase()} ${path}${note ? " (" + note + ")" : ""}`;
    if (!op) return check(what, false, "not in the document");
    called.add(`${method} ${path}`);
    const parameters = {};
    for (const p of op.parameters || []) {
      if (p.in === "body") {
        parameters[p.name] = body;
        validate(`${what}: the request is valid by the document`, p.schema, body);
      } else if (p.in === "path") {
        parameters[p.name] = "x";
      }
    }
    let res;
    try {
      res = await client.execute({ spec, pathName: path, method, parameters });
    } catch (err) {
      res = err.response;
      if (!res) return check(what, false, String(err));
    }
    // A body of a type the client does not know stays a Blob.
    const text = typeof res.text === "string" ? res.text : res.data && res.data.text ? await res.data.text() : "";
    check(`${what}: status ${res.status}`, res.status === expectStatus, `want ${expectStatus}; ${text}`);
    const listed = op.responses[String(res.status)];
    if (!listed) return check(`${what}: status ${res.status} is listed`, false, Object.keys(op.responses).join(","));
    const length = res.headers["content-length"];
    if (!listed.schema) return check(`${what}: no body, as documented`, length === "0", `content-length ${length}`);
    const type = res.headers["content-type"] || "";
    if (type.startsWith("application/x-ndjson")) {
      const lines = text.split("\n").filter((l) => l.length > 0);
      check(`${what}: lines`, lines.length > 0);
      lines.forEach((l, i) => validate(`${what}: line ${i + 1}`, listed.schema, JSON.parse(l)));
      return;
    }
    let answer;
    try {
      answer = JSON.parse(text);
    } catch (err) {
      return check(`${what}: a JSON body`, false, `${type}: ${text.slice(0, 200)}`);
    }
    validate(`${what}: body`, listed.schema, answer);
  }

  const sql = (text) => [{ name: "sql", value: text }];
  // Absent members as the platform sends them: null.
  const platformRule = (extra) =>
    Object.assign(
      {
        table_name: ["information_schema", "CHARACTER_SETS"],
        foreign_key: null,
        join_table: null,
        join_column: null,
        join_type: null,
        column: [{ name: "MAXLEN", as: "n", fun: "MAX" }],
        filter: [{ name: "MAXLEN", action: "GT", value: "0", child: null }],
        group: null,
        sort: null,
        limit: null,
        offset: null,
      },
      extra,
    );
  const empty = { filter: [{ name: "MAXLEN", action: "LT", value: "0", child: null }] };

  await call("/api/health-check", "get", undefined, 200);
  await call("/api/v1/metrics", "get", undefined, 200);
  await call("/api/v1/info", "get", undefined, 200);
  await call("/api/v1/aggregate-func-implemented", "get", undefined, 200);
  await call("/api/module/v1/check-connection", "post", { connect_fields: fields }, 200);
  await call("/api/module/v1/check-connection", "post", { connect_fields: wrong }, 400, "wrong password");
  await call("/api/v1/get-dsn", "post", { connect_fields: fields }, 200);
  await call("/api/v1/table-list", "post", { connect_fields: fields, offset: 0, limit: 2 }, 200);
  await call("/api/v1/get-columns", "post", { connect_fields: fields, query_fields: sql("SELECT 1 AS a, NOW() AS t") }, 200);
  await call("/api/v1/get-columns", "post", { connect_fields: fields, query_fields: sql("SELEC 1") }, 400, "syntax error");
  await call("/api/v1/load-data", "post", { connect_fields: fields, query_fields: sql("SELECT 1 AS a"), limit: 10 }, 200);
  await call("/api/v1/load-data", "post", { connect_fields: fields, query_fields: sql("SELECT nope"), limit: 10 }, 200,
    "error chunk");
  await call("/api/v1/get-rows", "post", { connect_fields: fields, query_fields: sql("SELECT 1 AS a"), limit: 5 }, 200);
  await call("/api/v1/get-rows", "post", { connect_fields: fields, query_fields: sql("SELECT 1 AS a FROM DUAL WHERE 1 = 0") },
    200, "no rows");
  await call("/api/v1/get-rows", "post", { connect_fields: fields, query_fields: sql("SELECT nope") }, 500, "MySQL error");
  await call("/api/v1/aggregate", "post", { connect_fields: fields, rule_group: [platformRule({})] }, 200);
  await call("/api/v1/aggregate", "post", { connect_fields: fields, rule_group: [platformRule(empty)] }, 200, "no rows");
  await call("/api/v1/count-aggregate", "post", { connect_fields: fields, rule_group: [platformRule({})] }, 200);
  await call("/api/v1/dataset-list", "post", { connect_fields: fields }, 501);
  await call("/api/v1/dataset-table", "post", { connect_fields: fields }, 501);
  await call("/api/v1/export", "post", [["a"], [1]], 501);
  await call("/api/v1/archive", "post", undefined, 501);
  await call("/api/v1/archive/{id}/{page_name}/export", "post", [["a"], [1]], 501);
  await call("/api/v1/archive/{id}/download", "post", undefined, 501);

  for (const [path, item] of Object.entries(raw.paths)) {
    for (const method of Object.keys(item)) {
      check(`${method.toUpperCase()} ${path} was called`, called.has(`${method} ${path}`));
    }
  }
  if (failures) {
    console.log(`${failures} failure(s)`);
    process.exit(1);
  }
}

main().catch((err) => {
  console.log("FAIL: " + (err.stack || err));
  process.exit(1);
});
