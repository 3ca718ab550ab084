// Validates an OpenAPI 2.0 document file and prints its number of paths and definitions.
//   node validate_openapi.js NODE_MODULES_DIR DOC_FILE
const SwaggerParser = require(process.argv[2] + "/@apidevtools/swagger-parser");

SwaggerParser.validate(process.argv[3])
  .then((api) => {
    console.log(`valid paths=${Object.keys(api.paths).length} definitions=${Object.keys(api.definitions).length}`);
  })
  .catch((err) => {
    console.error(err.message);
    process.exit(1);
  });
